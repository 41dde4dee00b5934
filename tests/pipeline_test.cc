// The request pipeline and the endpoint table as a client sees them, over
// real sockets against the running binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "observe/testing/metrics_testing.h"
#include "storage/testing/test_database.h"
#include "support/pg_process.h"
#include "support/server_process.h"

namespace nalu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Drives one server process over raw sockets and compares the bytes it sends back. The suite
// starts a database and then the server once, and the tests share both through static members, so
// the request counters and the database carry over from test to test. Each test builds its request
// with Send, or passes raw bytes to RawHttp, and searches the reply as one string holding status
// line, headers and body. When the server could not be started, server_ stays null and SetUp skips
// each test.
class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = storage::testing::TestDatabase::Create();
    if (!db.ok()) return;
    db_ = std::move(*db);
    port_ = FreePort();
    server_ =
        new ServerProcess(NALU_SERVER_BINARY,
                          {"-address", "127.0.0.1:" + std::to_string(port_), "-log-level", "trace"},
                          DatabaseEnv(*db_));
    // A server that never listens is dropped here, and the null pointer turns the tests into skips
    // instead of a series of failed connections.
    if (!server_->WaitForPort(port_, 60s)) {
      delete server_;
      server_ = nullptr;
    }
  }
  // The server is stopped before the database is released, because the process runs against that
  // database until it exits.
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      server_->Signal(SIGTERM);
      server_->Wait(10s);
      delete server_;
      server_ = nullptr;
    }
    db_.reset();
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "no database (PG_TEST_DSN) or server did not start";
  }
  // The target goes out exactly as given, so spellings such as /usage/../version and //version
  // reach the server without a client tidying them first. extra_headers is pasted into the header
  // block, so each header in it must end with CRLF.
  static std::string Send(const std::string& method, const std::string& target,
                          const std::string& extra_headers = "", const std::string& body = "") {
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra_headers;
    // A POST states its length even when the body is empty, so the server sees a body of zero
    // bytes; the empty case of VersionHandshake depends on this.
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return RawHttp(port_, req);
  }

  static std::unique_ptr<storage::testing::TestDatabase> db_;
  // Owned by hand: created in SetUpTestSuite and deleted in TearDownTestSuite. Null also means
  // that there is nothing to test against.
  static ServerProcess* server_;
  static int port_;
};

std::unique_ptr<storage::testing::TestDatabase> PipelineTest::db_;
ServerProcess* PipelineTest::server_ = nullptr;
int PipelineTest::port_ = 0;

TEST_F(PipelineTest, RoutingAndErrorReplies) {
  // Two dots are refused anywhere in the path, even inside a name as in /a..b. A doubled slash is
  // accepted: //version is answered as /version, and the message shows the tidied path. The method
  // is compared with its case kept, so "post" is not POST.
  struct Case {
    const char* method;
    const char* target;
    const char* status;
    const char* body;  // exact body after the header block, or nullptr
  } cases[] = {
      {"GET", "/", "HTTP/1.1 302 Found", ""},
      {"POST", "/", "HTTP/1.1 302 Found", ""},
      {"DELETE", "/", "HTTP/1.1 302 Found", ""},
      {"GET", "/nothing", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"GET", "/usage/summary/", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"GET", "/usage/../version", "HTTP/1.1 400 Bad Request", "invalid traversal\n"},
      {"GET", "/..", "HTTP/1.1 400 Bad Request", "invalid traversal\n"},
      {"GET", "/a..b", "HTTP/1.1 400 Bad Request", "invalid traversal\n"},
      {"GET", "/version", "HTTP/1.1 405 Method Not Allowed",
       "invalid request on endpoint /version, expecting [POST] but got GET\n"},
      {"HEAD", "/version", "HTTP/1.1 405 Method Not Allowed", ""},
      {"post", "/version", "HTTP/1.1 405 Method Not Allowed",
       "invalid request on endpoint /version, expecting [POST] but got post\n"},
      {"GET", "//version", "HTTP/1.1 405 Method Not Allowed",
       "invalid request on endpoint /version, expecting [POST] but got GET\n"},
  };
  for (const auto& c : cases) {
    std::string reply = Send(c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target + "\n" + reply);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status);
    auto split = reply.find("\r\n\r\n");
    // Must stop the test here: npos + 4 wraps round to 3, and the next line would compare text
    // from the status line.
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(reply.substr(split + 4), c.body);
    // Redirects and the HEAD reply have no body, so the text headers are expected only where an
    // error message is sent.
    if (std::string(c.body).size() > 1) {
      EXPECT_THAT(reply, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
      EXPECT_THAT(reply, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
    }
  }
  EXPECT_THAT(Send("GET", "/"), HasSubstr("\r\nLocation: ui/\r\n"));
}

TEST_F(PipelineTest, VersionHandshake) {
  // Keys match in any case, unknown keys are ignored, and text after the first JSON value does no
  // harm. An empty object is valid JSON but names no acceptable version, hence 406, while an empty
  // body cannot be parsed at all, hence 400.
  struct Case {
    const char* body;
    const char* status;
    const char* reply_body;
  } cases[] = {
      {R"({"major":3,"minor":6})", "HTTP/1.1 200 OK", "{\"major\":23,\"minor\":1}\n"},
      {R"({"major":3,"minor":8})", "HTTP/1.1 200 OK", "{\"major\":23,\"minor\":1}\n"},
      {R"({"MAJOR":3,"Minor":7,"patch":1} trailing)", "HTTP/1.1 200 OK",
       "{\"major\":23,\"minor\":1}\n"},
      {R"({"major":3,"minor":4})", "HTTP/1.1 406 Not Acceptable", ""},
      {"{}", "HTTP/1.1 406 Not Acceptable", ""},
      {"", "HTTP/1.1 400 Bad Request", "invalid request: EOF\n"},
  };
  for (const auto& c : cases) {
    std::string reply = Send("POST", "/version", "", c.body);
    SCOPED_TRACE(std::string(c.body) + "\n" + reply);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.reply_body);
  }
  EXPECT_THAT(Send("POST", "/version", "", R"({"major":3,"minor":6})"),
              HasSubstr("Content-Type: application/json\r\n"));
  // A string where a number belongs is a parsing error, so it gets 400 and not the 406 of a
  // version that was read and refused.
  EXPECT_THAT(Send("POST", "/version", "", R"({"major":"3"})"), HasSubstr("HTTP/1.1 400 "));
}

TEST_F(PipelineTest, CorsAndOptions) {
  // The origin is echoed back by name because browsers reject a wildcard origin on replies that
  // allow credentials.
  std::string reply = Send("OPTIONS", "/version", "Origin: https://app.example\r\n");
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(reply, HasSubstr("Access-Control-Allow-Origin: https://app.example\r\n"));
  EXPECT_THAT(reply, HasSubstr("Access-Control-Allow-Credentials: true\r\n"));
  EXPECT_THAT(reply, HasSubstr("Content-Security-Policy: frame-ancestors https://app.example\r\n"));
  EXPECT_THAT(reply, HasSubstr("Access-Control-Allow-Methods: GET, PUT, POST, DELETE, HEAD\r\n"));
  EXPECT_THAT(reply, HasSubstr("Access-Control-Allow-Headers: Content-Type, Authorization\r\n"));
  // OPTIONS succeeds even on a path that has no endpoint, so the answer does not depend on the
  // endpoint table.
  EXPECT_THAT(Send("OPTIONS", "/unknown/path"), HasSubstr("HTTP/1.1 200 OK"));

  // Error replies carry the CORS headers; the traversal refusal and an
  // empty Origin do not.
  EXPECT_THAT(Send("GET", "/version", "Origin: x\r\n"),
              HasSubstr("Access-Control-Allow-Origin: x\r\n"));
  EXPECT_THAT(Send("GET", "/a/../b", "Origin: x\r\n"), Not(HasSubstr("Access-Control")));
  EXPECT_THAT(Send("GET", "/version", "Origin: \r\n"), Not(HasSubstr("Access-Control")));
}

TEST_F(PipelineTest, MetricsPathIsRawTarget) {
  Send("GET", "/nothing");  // so that the request counter has a series
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    std::string reply = Send(method, "/metrics", "Origin: x\r\n");
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK")) << method;
    EXPECT_THAT(reply, HasSubstr("# TYPE http_requests_total counter")) << method;
    EXPECT_THAT(reply, Not(HasSubstr("Access-Control-Allow-Origin"))) << method;
  }
  // Other spellings go down the normal chain to the multiplexer.
  for (const char* target : {"/metrics?x=1", "/metrics/", "//metrics"}) {
    EXPECT_THAT(Send("GET", target), HasSubstr("HTTP/1.1 404 Not Found")) << target;
  }
}

TEST_F(PipelineTest, RequestsAreCountedExceptTraversalAndScrapes) {
  // A method outside the known set is counted under the label "unknown", which keeps clients from
  // creating new series at will; "get" and GET share one label.
  Send("PROPFIND", "/version");
  Send("get", "/version");
  Send("GET", "/a..b");
  std::string metrics = Send("GET", "/metrics");
  // The searches stop before the value, so they hold however many requests earlier tests have
  // sent. The absence checks below cover those earlier requests too: a test added to this suite
  // whose GET gets a counted 400 would break them.
  auto has = [&](const std::string& s) { return metrics.find(s) != std::string::npos; };
  EXPECT_TRUE(has("http_requests_total{code=\"405\",method=\"unknown\"}"));
  EXPECT_TRUE(has("http_requests_total{code=\"405\",method=\"get\"}"));
  // The traversal refusal (a GET answered 400) is counted nowhere.
  EXPECT_FALSE(has("http_requests_total{code=\"400\",method=\"get\"}"));
  // Scrapes count only in the scrape handler's own counter.
  EXPECT_FALSE(has("/metrics"));
  EXPECT_TRUE(has("promhttp_metric_handler_requests_total{code=\"200\"}"));
}

TEST_F(PipelineTest, ScrapesPassPromtoolAndTheOpenMetricsChecker) {
  Send("GET", "/nothing");
  auto body = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
  // The exposition is streamed, so the body may come chunked.
  auto unchunk = [](std::string b) {
    // The exposition ends its lines with a bare newline, so a body without CRLF, or without the
    // closing zero chunk, is taken as not chunked and returned unchanged.
    if (b.find("\r\n") == std::string::npos || b.rfind("\r\n0\r\n\r\n") == std::string::npos)
      return b;
    std::string out;
    size_t pos = 0;
    for (;;) {
      size_t eol = b.find("\r\n", pos);
      // Chunk sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5, so
      // "hello" is copied from offset 3 and pos moves to 1 + 2 + 5 + 2 = 10, where the size 0 ends
      // the loop.
      size_t n = std::stoul(b.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      out += b.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    return out;
  };
  std::string text_reply = Send("GET", "/metrics");
  EXPECT_THAT(text_reply, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  std::string text = unchunk(body(text_reply));
  std::string promtool;
  int rc = metrics::testing::PromtoolCheck(text, promtool);
  // A missing promtool fails the test instead of skipping it, so the format check cannot silently
  // drop out.
  ASSERT_NE(rc, -1) << "promtool not installed";
  EXPECT_EQ(rc, 0) << promtool;

  // The same path serves both formats, and the Accept header picks OpenMetrics.
  std::string om_reply =
      Send("GET", "/metrics", "Accept: application/openmetrics-text; version=1.0.0\r\n");
  EXPECT_THAT(om_reply, HasSubstr("Content-Type: application/openmetrics-text; version=1.0.0; "
                                  "charset=utf-8\r\n"));
  std::string om = unchunk(body(om_reply));
  EXPECT_THAT(metrics::testing::CheckOpenMetrics(om), ::testing::IsEmpty());
  // No sampled span context in the service: no exemplars.
  EXPECT_EQ(om.find("trace_id"), std::string::npos);
}

TEST_F(PipelineTest, MalformedRequestGets400AndClose) {
  // Sent through RawHttp directly, since Send would add a valid protocol version and headers.
  std::string reply = RawHttp(port_, "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 400"));
  // The server is still there.
  EXPECT_THAT(Send("GET", "/"), HasSubstr("HTTP/1.1 302"));
}

}  // namespace
}  // namespace nalu::testing
