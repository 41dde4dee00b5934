/*
 * Tests the web page from the glob matcher and the template loader up to whole requests. The
 * request tests go through Send, which builds a fresh service over a scripted backend and a file
 * tree, routes one request through the real endpoint table and returns what was recorded. No state
 * passes from one request to the next unless the test carries it over itself, as the revalidation
 * test does with the ETag.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/serve_mux.h"
#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "usage/service.h"
#include "usage/template_file_server.h"
#include "usage/testing/background_threads.h"
#include "usage/testing/fake_lila.h"
#include "util/logging.h"
#include "util/testing/log_capture.h"
#include "web/web_files.h"

namespace nalu::usage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using nalu::testing::LogCapture;

// The pattern has to cover the whole path. A star matches any run within one segment, even an
// empty one, and a question mark takes exactly one character; neither matches a slash.
TEST(MatchPathTest, Globs) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"html/*.html", "html/usage.html", true},     {"html/*.html", "html/.html", true},
      {"html/*.html", "html/a/usage.html", false},  {"html/*.html", "static/usage.html", false},
      {"html/*.html", "html/usage.htm", false},     {"html/*.html", "html/usage.html.bak", false},
      {"html/u?age.html", "html/usage.html", true}, {"html/?.html", "html//.html", false},
      {"*/*.html", "html/usage.html", true},        {"*", "html/usage.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPath(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
  }
}

TEST(TemplateFileServerTest, ParsesMatchingFilesByBaseName) {
  // The two malformed templates lie outside the pattern, one in a deeper directory and one in
  // another tree. Parsing either would make the construction below fail. The deeper one also
  // shares the base name usage.html, so it must not replace the first.
  const EmbeddedFS files({
      {"html/usage.html", "v={{ .V }}"},
      {"html/other.html", "other"},
      {"html/sub/usage.html", "{{ not parsed"},
      {"static/x.html", "{{ not parsed"},
  });
  auto tfs = NewTemplateFileServer(files, "html/*.html");
  ASSERT_TRUE(tfs.ok()) << tfs.error().message();
  struct Case {
    const char* name;
    const char* want;  // output, or the error text
    bool ok;
  } cases[] = {
      {"usage.html", "v=1", true},
      {"other.html", "other", true},
      {"html/usage.html", "template: no template \"html/usage.html\"", false},
      {"x.html", "template: no template \"x.html\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = tfs->Execute(c.name, tmpl::Value::Map({{"V", 1}}));
    ASSERT_EQ(out.ok(), c.ok);
    // The fatal check above has settled which side `out` holds, so reading the value or the error
    // here is valid.
    EXPECT_EQ(c.ok ? *out : out.error().message(), c.want);
  }
}

// A bad file tree has to surface when the service is built, not at the first page request. The
// whole message is compared, so each layer's prefix counts.
TEST(TemplateFileServerTest, ServiceConstructionErrors) {
  struct Case {
    const char* name;
    std::vector<EmbeddedFile> files;
    const char* want;
  } cases[] = {
      {"no template",
       {{"static/a.css", "a{}"}},
       "failed to create usage template file server: failed to parse filesystem files: template: "
       "pattern matches no files: `html/*.html`"},
      {"parse error",
       {{"html/ok.html", "fine"}, {"html/usage.html", "line\n{{ if }}{{ end }}"}},
       "failed to create usage template file server: failed to parse filesystem files: template: "
       "usage.html:2: missing value for if"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EmbeddedFS files(c.files);
    // The file tree and the threads are declared before the service, so they are destroyed after
    // it.
    testing::BackgroundThreads threads;
    auto service = NewService(std::make_shared<testing::FakeLila>(testing::ThreeDaySummary()),
                              threads.compressor(), files);
    ASSERT_FALSE(service.ok());
    EXPECT_EQ(service.error().message(), c.want);
  }
}

// Holds its own values, because the recorder, the mux and the service are locals of Send and are
// gone when it returns.
struct Reply {
  int status;
  http::Headers header;
  std::string body;
};

// Sends a request through the endpoint table of a service over `lila` and
// the file tree `files`.
Reply Send(std::shared_ptr<Lila> lila, const EmbeddedFS& files, const std::string& method,
           const std::string& target, const std::map<std::string, std::string>& headers = {}) {
  testing::BackgroundThreads threads;
  auto service = NewService(std::move(lila), threads.compressor(), files);
  // A fatal ASSERT needs a function returning void, so this one only records the failure; the
  // service is dereferenced right after it.
  EXPECT_TRUE(service.ok()) << service.error().message();
  http::ServeMux mux;
  (*service)->RegisterHTTPEndpoints(mux);
  http::Request req = http::testing::MakeRequest(method, target);
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  http::ResponseRecorder w;
  // The handler is a coroutine and has to run to its end before the recorder is read.
  http::testing::RunSync(mux.handler()(w, req));
  return {w.code(), w.sent_header(), w.body()};
}

// Shorthand for the usual case: the three-day summary and the real web files.
Reply Send(const std::string& method, const std::string& target,
           const std::map<std::string, std::string>& headers = {}) {
  return Send(std::make_shared<testing::FakeLila>(testing::ThreeDaySummary()), web::Files(), method,
              target, headers);
}

TEST(UITest, MainPageShowsTheDaySummary) {
  Reply r = Send("GET", "/ui/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  // The chart dates are milliseconds since 1970: 1679270400000 is 2023-03-20 00:00 UTC, and each
  // later one adds 86400000, one day. The comma before the closing bracket belongs to the expected
  // text, since one follows each element.
  const char* want[] = {
      "<title>Nalubox License Server</title>",
      "<h1>Nalubox License Server</h1>",
      R"(<div class="nalu-key">Version</div>)",
      R"(<div class="nalu-value">23.1</div>)",
      R"(<a href="../usage/export"><button type="button">Download usage as .zip</button></a>)",
      R"(<div class="nalu-value">2023-03-01 00:00:00 +0000 UTC</div>)",
      R"(<div class="nalu-value">2024-03-01 00:00:00 +0000 UTC</div>)",
      R"(<div class="nalu-key">Entitled</div>
      <div class="nalu-value">1000</div>)",
      R"(<div class="nalu-key">Used</div>
      <div class="nalu-value">12</div>)",
      R"(<div class="nalu-key">Current Users</div>
      <div class="nalu-value">3</div>)",
      "const dates = [1679270400000, 1679356800000, 1679443200000, ];",
      "const counts = [5, 0, 7, ];",
      R"(<canvas id="dailyUsageChart"></canvas>)",
      R"(<canvas id="sumUsageChart"></canvas>)",
  };
  for (const char* w : want) EXPECT_THAT(r.body, HasSubstr(w));
  // Template delimiters in the output would mean that part of the page was sent without being
  // executed; the next check looks for the placeholder of a missing value.
  EXPECT_THAT(r.body, Not(HasSubstr("{{")));
  EXPECT_THAT(r.body, Not(HasSubstr("<no value>")));
}

TEST(UITest, ValueFormsOnThePage) {
  records::Summary s;
  // Half a second, 500000000 ns, is expected as ".5" with the trailing zeros dropped, and the
  // offset of 3600 s as +0100 followed by the zone name.
  s.Start = Time::FromCivil(2023, 3, 20, 1, 2, 3, 500000000, 3600, "CET");
  // The offset is -19800 s, or -0530. With no zone name the offset is printed a second time in its
  // place.
  s.End = Time::FromCivil(2023, 6, 1, 0, 0, 0, 123456789, -5 * 3600 - 1800, "");
  // The largest unsigned value would come out negative through a signed 64-bit integer and rounded
  // through a double.
  s.Entitled = UINT64_MAX;
  s.Used = 0;
  Reply r = Send(std::make_shared<testing::FakeLila>(s), web::Files(), "GET", "/ui/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(">2023-03-20 01:02:03.5 +0100 CET<"));
  EXPECT_THAT(r.body, HasSubstr(">2023-06-01 00:00:00.123456789 -0530 -0530<"));
  EXPECT_THAT(r.body, HasSubstr(">18446744073709551615<"));
  // The summary has no instances, so both arrays must come out empty, without a stray comma.
  EXPECT_THAT(r.body, HasSubstr("const dates = [];"));
  EXPECT_THAT(r.body, HasSubstr("const counts = [];"));
}

TEST(UITest, FailuresAnswer500AndLogOnce) {
  const EmbeddedFS broken(
      std::vector<EmbeddedFile>{{"html/usage.html", "<p>{{ .Summary.Nope }}</p>"}});
  struct Case {
    const char* name;
    std::shared_ptr<Lila> lila;
    const EmbeddedFS* files;
    const char* want;
  } cases[] = {
      {"backend", std::make_shared<testing::FakeLila>(Error("connection refused")), &web::Files(),
       "failed to get usage summary information: connection refused"},
      {"no backend", nullptr, &web::Files(),
       "failed to get usage summary information: no usage backend"},
      {"template", std::make_shared<testing::FakeLila>(testing::ThreeDaySummary()), &broken,
       "failed to template html: template: usage.html:1:6: executing \"usage.html\" at "
       "<.Summary.Nope>: no field Nope in a Summary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the count below covers this case alone.
    LogCapture logs;
    Reply r = Send(c.lila, *c.files, "GET", "/ui/");
    EXPECT_EQ(r.status, 500);
    // In the template case the handler has already set text/html when execution fails, so the
    // error reply has to replace that type.
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("level=error"));
    EXPECT_THAT(logs.lines()[0], HasSubstr("step=handle-ui-html"));
  }
}

TEST(UITest, AssetsAndRouting) {
  // In the range case both ends are inclusive: bytes 4 to 15 are 12 bytes, the length of the
  // expected piece. The redirect cases expect the Location exactly as sent, relative in some and
  // absolute in others, with the query kept for "/ui?x=1".
  struct Case {
    const char* method;
    const char* target;
    std::map<std::string, std::string> headers;
    int status;
    const char* content_type;  // "" when not checked
    const char* location;      // "" when absent
    const char* body_part;     // a piece of the body
  } cases[] = {
      {"GET", "/ui/assets/css/nalu.css", {}, 200, "text/css; charset=utf-8", "", "--corvane-green"},
      {"GET",
       "/ui/js/chart.min.js",
       {},
       200,
       "text/javascript; charset=utf-8",
       "",
       "Chart.js v3.7.1"},
      {"GET",
       "/ui/js/chart.min.js",
       {{"Range", "bytes=4-15"}},
       206,
       "text/javascript; charset=utf-8",
       "",
       " * Chart.js "},
      {"GET", "/ui/assets/font/montserrat-latin-300.woff2", {}, 200, "font/woff2", "", "wOF2"},
      {"GET", "/ui/assets/font/montserrat-latin-300italic.woff", {}, 200, "font/woff", "", "wOFF"},
      {"GET", "/ui/assets/favicon/favicon.ico", {}, 200, "image/x-icon", "", ""},
      {"GET",
       "/ui/assets/favicon/site.webmanifest",
       {},
       200,
       "text/plain; charset=utf-8",
       "",
       "\"display\": \"standalone\""},
      {"GET",
       "/ui/assets/favicon/browserconfig.xml",
       {},
       200,
       "text/xml; charset=utf-8",
       "",
       "#091227"},
      {"GET", "/ui/assets/img/Nalubox-logo.svg", {}, 200, "image/svg+xml", "", "<svg"},
      {"GET",
       "/ui/assets/none.css",
       {},
       404,
       "text/plain; charset=utf-8",
       "",
       "404 page not found\n"},
      {"GET", "/ui/assets/", {}, 301, "", "assets/", ""},
      {"GET", "/ui/assets/index.html", {}, 301, "", "./", ""},
      {"GET", "/ui", {}, 301, "", "/ui/", ""},
      {"GET", "/ui?x=1", {}, 301, "", "/ui/?x=1", ""},
      {"POST",
       "/ui/",
       {},
       405,
       "text/plain; charset=utf-8",
       "",
       "invalid request on endpoint , expecting [GET] but got POST\n"},
      {"POST",
       "/ui/js/chart.min.js",
       {},
       405,
       "text/plain; charset=utf-8",
       "",
       "invalid request on endpoint js/chart.min.js, expecting [GET] but got POST\n"},
      {"GET", "/", {}, 302, "", "ui/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = Send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (*c.content_type) {
      EXPECT_EQ(r.header.Get("Content-Type"), c.content_type);
    }
    // Compared in every case, so a reply that is no redirect must not carry a Location.
    EXPECT_EQ(r.header.Get("Location"), c.location);
    // An empty piece is found in any body, so those cases check nothing here.
    EXPECT_THAT(r.body, HasSubstr(c.body_part));
    // Assets are revalidated by ETag instead, as the next test shows.
    EXPECT_FALSE(r.header.Has("Last-Modified"));
  }
}

// The two requests go to separately built services, so the tag must come out the same for the same
// file each time and cannot depend on one service instance.
TEST(UITest, RevalidatedAssetsAre304) {
  Reply first = Send("GET", "/ui/assets/font/montserrat-latin-400.woff2");
  ASSERT_EQ(first.status, 200);
  const std::string etag(first.header.Get("ETag"));
  // An empty tag would make the second request meaningless, so the test stops here.
  ASSERT_FALSE(etag.empty());
  Reply again =
      Send("GET", "/ui/assets/font/montserrat-latin-400.woff2", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

}  // namespace
}  // namespace nalu::usage
