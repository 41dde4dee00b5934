// Tests of the CORS wrapper, the method filter and the two routers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/cors_options_mux.h"
#include "http/error_reply.h"
#include "http/only_methods.h"
#include "http/serve_mux.h"
#include "http/simple_mux.h"
#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"

namespace nalu::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MakeRequest;
using testing::RunSync;

// A handler that answers with a fixed name, for checking where a request went.
Handler Named(std::string name) {
  // The name is copied into the closure, and the coroutine reads it from there, so the handler
  // must outlive the run.
  return [name](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    (void)co_await w.Write(name + " " + r.path);
  };
}

struct Reply {
  int code;
  std::string body;
  Headers header;
};

// Takes the request by value because handlers get a mutable reference and may rewrite the path, as
// StripPrefix does. The caller's copy stays unchanged.
Reply Serve(const Handler& h, Request r) {
  ResponseRecorder w;
  RunSync(h(w, r));
  return {w.code(), w.body(), w.sent_header()};
}

Request WithOrigin(Request r, std::string origin) {
  r.headers.Add("Origin", origin);
  return r;
}

// Collects log lines for tests that check what was logged. The level is lowered to trace so that
// no line is filtered out, and each line is copied because the sink receives only a view.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::GetLevel();
    log::SetLevel(log::Level::kTrace);
    log::SetSinkForTest([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to be removed before the object is destroyed. The
    // level is global too and is put back for later tests.
    log::SetSinkForTest(nullptr);
    log::SetLevel(saved_);
  }
  log::Level saved_ = log::Level::kInfo;
  std::vector<std::string> lines_;
};

using CORSOptionsMuxTest = LogCapture;

TEST_F(CORSOptionsMuxTest, EchoesOriginOnEveryAnswerAndAnswersOptions) {
  // Answers everything with a 404, which shows that the wrapper's headers reach error replies and
  // makes it plain when this handler was bypassed.
  Handler inner = [](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    co_await ReplyNotFound(w);
  };
  Handler h = CORSOptionsMux(inner);

  Reply err = Serve(h, WithOrigin(MakeRequest("GET", "/x?q=1"), "https://a.example"));
  EXPECT_EQ(err.code, 404);
  EXPECT_EQ(err.header.Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(err.header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(err.header.Get("Content-Security-Policy"), "frame-ancestors https://a.example");
  // The method list belongs to the OPTIONS answer alone; an ordinary request gets just the origin
  // headers.
  EXPECT_FALSE(err.header.Has("Access-Control-Allow-Methods"));
  // One line for each request, holding the target as sent, query included.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("msg=\"got http request: GET /x?q=1\""));
  EXPECT_THAT(lines_[0], HasSubstr("step=http"));

  // The first round sends an Origin field with an empty value, the second sends no such field.
  // Both must leave the CORS headers out.
  for (std::string origin : {"", "<none>"}) {
    Request r = MakeRequest("GET", "/x");
    if (origin.empty()) r.headers.Add("Origin", "");
    Reply plain = Serve(h, r);
    EXPECT_FALSE(plain.header.Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(plain.header.Has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(plain.header.Has("Content-Security-Policy"));
  }

  // OPTIONS never reaches the inner handler, whatever the path.
  Reply opt = Serve(h, WithOrigin(MakeRequest("OPTIONS", "/unknown"), "x"));
  // The inner handler would have given 404, so a 200 with an empty body comes from the wrapper.
  EXPECT_EQ(opt.code, 200);
  EXPECT_EQ(opt.body, "");
  // Compares the full list of values, so a header added twice would fail; Get would show only the
  // first.
  EXPECT_THAT(opt.header.Values("Access-Control-Allow-Methods"),
              ElementsAre("GET, PUT, POST, DELETE, HEAD"));
  EXPECT_THAT(opt.header.Values("Access-Control-Allow-Headers"),
              ElementsAre("Content-Type, Authorization"));
  EXPECT_EQ(opt.header.Get("Access-Control-Allow-Origin"), "x");
}

// The comparison is of whole strings: another scheme, letter case, port, trailing slash or longer
// host name is refused. "null" is refused even though it is on the list.
TEST(CORSOriginsTest, AListMatchesExactlyAndNeverNull) {
  CORSOrigins only = CORSOrigins::Only({"https://a.example", "null"});
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://a.example", true},       {"null", false},
      {"https://A.example", false},      {"https://a.example/", false},
      {"http://a.example", false},       {"https://a.example:443", false},
      {"https://a.example.evil", false}, {"https://b.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(only.Allows(c.origin), c.allowed) << c.origin;
  // With entries in the list the verdict depends on the origin sent. An empty list refuses
  // whatever comes, so there Varies is false.
  EXPECT_TRUE(only.Varies());
  EXPECT_FALSE(CORSOrigins::Only({}).Allows("https://a.example"));
  EXPECT_FALSE(CORSOrigins::Only({}).Varies());
  EXPECT_TRUE(CORSOrigins::Any().Allows("null"));
  EXPECT_FALSE(CORSOrigins::Any().Varies());
}

using OnlyMethodsTest = LogCapture;

// HEAD is not implied by GET, and "get" is not "GET". The two handlers also show how the list is
// printed in the error: [GET POST] with a space, unlike the comma in the OPTIONS header.
TEST_F(OnlyMethodsTest, FiltersCaseSensitively) {
  Handler h = OnlyMethods(Named("ok"), {"GET", "POST"});
  Handler get_only = OnlyMethods(Named("ok"), {"GET"});
  struct Case {
    // Points at one of the two handlers above, which outlive the table.
    const Handler* h;
    std::string method;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {&h, "GET", 200, "ok /x"},
      {&h, "POST", 200, "ok /x"},
      {&h, "PUT", 405, "invalid request on endpoint /x, expecting [GET POST] but got PUT\n"},
      {&get_only, "HEAD", 405, "invalid request on endpoint /x, expecting [GET] but got HEAD\n"},
      {&get_only, "get", 405, "invalid request on endpoint /x, expecting [GET] but got get\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Emptied for each row, so the single line expected below belongs to this request.
    lines_.clear();
    Reply rep = Serve(*c.h, MakeRequest(c.method, "/x"));
    EXPECT_EQ(rep.code, c.code);
    EXPECT_EQ(rep.body, c.body);
    EXPECT_FALSE(rep.header.Has("Allow"));
    if (c.code == 405) {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_THAT(lines_[0], HasSubstr("level=error"));
      EXPECT_THAT(lines_[0], HasSubstr("periodic=true"));
      EXPECT_THAT(lines_[0], HasSubstr("step=handle-only"));
    } else {
      // A request that is let through leaves no log line from the filter.
      EXPECT_THAT(lines_, IsEmpty());
    }
  }

  // OPTIONS is not among the methods given, yet it gets 200 from the filter, not the 405 or the
  // endpoint's "ok".
  Reply opt = Serve(h, MakeRequest("OPTIONS", "/x"));
  EXPECT_EQ(opt.code, 200);
  EXPECT_EQ(opt.body, "");
  EXPECT_EQ(opt.header.Get("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(opt.header.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

// The match is on the target as sent, not on the path. "/metrics?x=1" has the path "/metrics", as
// the reply text shows, but its query sends it to the other handler.
TEST(SimpleMuxTest, ComparesRawTarget) {
  Handler h = SimpleMux("/metrics", Named("yes"), Named("no"));
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"/metrics", "yes /metrics"},
      {"/metrics?x=1", "no /metrics"},
      {"//metrics", "no //metrics"},
      {"/metrics/", "no /metrics/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Serve(h, MakeRequest("GET", c.target)).body, c.want);
}

// A pattern ending in "/" covers everything below it; one without matches exactly. So
// "/usage/summary/" falls through to "/", while "/usage/summary/day" has a pattern of its own.
TEST(ServeMuxTest, LongestPatternWinsAndSubtreeRedirect) {
  ServeMux mux;
  mux.Handle("/", Named("root"));
  // The filter sits inside StripPrefix and sees the shortened path. For "/ui/" that is empty,
  // which explains the reply "ui " and the gap in "on endpoint , expecting".
  mux.Handle("/ui/", StripPrefix("/ui/", OnlyMethods(Named("ui"), {"GET"})));
  mux.Handle("/usage/summary", Named("summary"));
  mux.Handle("/usage/summary/day", Named("day"));
  mux.Handle("/usage/export", Named("export"));
  Handler h = mux.handler();

  struct Case {
    std::string method, target;
    int code;
    std::string body;
    std::string location;
  };
  // "/ui" matches only "/" directly, but since "/ui/" is registered it is redirected there,
  // whatever the method, with the query kept. The GET reply has a small HTML link, the POST reply
  // no body.
  const Case cases[] = {
      {"GET", "/", 200, "root /", ""},
      {"DELETE", "/nothing", 200, "root /nothing", ""},
      {"GET", "/usage/summary", 200, "summary /usage/summary", ""},
      {"GET", "/usage/summary/day", 200, "day /usage/summary/day", ""},
      {"GET", "/usage/summary/", 200, "root /usage/summary/", ""},
      {"GET", "/usage/export?x=1", 200, "export /usage/export", ""},
      {"GET", "/ui/", 200, "ui ", ""},
      {"GET", "/ui/assets/css/nalu.css", 200, "ui assets/css/nalu.css", ""},
      {"POST", "/ui/", 405, "invalid request on endpoint , expecting [GET] but got POST\n", ""},
      {"GET", "/ui", 301, "<a href=\"/ui/\">Moved Permanently</a>.\n\n", "/ui/"},
      {"POST", "/ui?a=1&b=2", 301, "", "/ui/?a=1&b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply rep = Serve(h, MakeRequest(c.method, c.target));
    EXPECT_EQ(rep.code, c.code);
    EXPECT_EQ(rep.body, c.body);
    // An empty expectation means no redirect, as Get gives "" for a missing field.
    EXPECT_EQ(rep.header.Get("Location"), c.location);
  }

  // Without a "/" pattern, unmatched paths get the plain 404.
  ServeMux bare;
  bare.Handle("/version", Named("version"));
  // The temporary handler lives until the end of this statement, and so through the whole run
  // inside Serve.
  Reply miss = Serve(bare.handler(), MakeRequest("GET", "/other"));
  EXPECT_EQ(miss.code, 404);
  EXPECT_EQ(miss.body, "404 page not found\n");
}

}  // namespace
}  // namespace nalu::http
