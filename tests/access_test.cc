// Access tokens on the running binary against a real PostgreSQL: tokens
// made by the binary's own -new-token, a server started with the file of
// their lines, and every endpoint asked with no token, a wrong token, a
// token without the right and the right one (Bearer and Basic), the
// refusals counted in the metrics; a bad token file stops start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/pg_process.h"
#include "support/server_process.h"
#include "util/testing/temp_dir.h"

namespace nalu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

struct Made {
  std::string token;
  std::string line;
};

// Runs `-new-token name -rights rights` of the binary: the token on the
// first line of its standard output, the file's line on the second.
Made NewToken(const std::string& name, const std::string& rights) {
  int status = -1;
  std::string out = RunCommand(std::string(NALU_SERVER_BINARY) + " -new-token " + name +
                                   " -rights " + rights + " 2>/dev/null",
                               &status);
  EXPECT_EQ(status, 0) << out;
  std::istringstream lines(out);
  Made m;
  std::getline(lines, m.token);
  std::getline(lines, m.line);
  return m;
}

// The credentials a request carries, as curl arguments.
std::string Bearer(const std::string& token) { return "-H 'Authorization: Bearer " + token + "'"; }
std::string Basic(const std::string& token) { return "-u 'someone:" + token + "'"; }

struct Reply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

Reply Send(int port, const std::string& method, const std::string& target,
           const std::string& credentials) {
  std::string cmd = "curl -s -i -X " + method + " " + credentials;
  if (method == "POST") cmd += " -H 'Content-Type: application/json' --data-binary '[]'";
  cmd += " 'http://127.0.0.1:" + std::to_string(port) + target + "'";
  std::string out = RunCommand(cmd);
  Reply r;
  size_t end = out.find("\r\n\r\n");
  r.head = out.substr(0, end);
  if (end != std::string::npos) r.body = out.substr(end + 4);
  if (out.size() > 12) r.status = std::atoi(out.c_str() + 9);
  return r;
}

// The value of the first sample of `series` (a regular expression over the
// name and labels) in an exposition, or -1.
long Sample(const std::string& exposition, const std::string& series) {
  std::smatch m;
  if (!std::regex_search(exposition, m, std::regex(series + " ([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

class AccessProcessTest : public PgProcessTest {
 protected:
  void SetUp() override {
    PgProcessTest::SetUp();
    if (!Ready()) return;
    recorder_ = NewToken("instances", "record");
    reader_ = NewToken("finance", "read");
    ASSERT_FALSE(recorder_.token.empty());
    ASSERT_NE(recorder_.token, reader_.token);
    tokens_file_ = dir_.Write(
        "tokens", "# made by -new-token\n" + recorder_.line + "\n" + reader_.line + "\n");
  }

  // Starts the server with the token file (and -metrics-auth when asked).
  void Start(bool metrics_auth) {
    port_ = FreePort();
    std::vector<std::string> args = {"-address",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-summary-update-interval",
                                     "1h",
                                     "-access-tokens",
                                     tokens_file_};
    if (metrics_auth) args.push_back("-metrics-auth");
    server_ = std::make_unique<ServerProcess>(NALU_SERVER_BINARY, args, EnvWithDatabase());
    ASSERT_TRUE(server_->WaitForPort(port_, 60s)) << server_->Stderr();
  }

  // Stops the server; its log holds no token and no hash of one.
  void StopAndCheckLog() {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(15s), 0);
    const std::string log = server_->Stderr();
    EXPECT_THAT(log, HasSubstr("access control on: tokens [instances finance]"));
    for (const Made* m : {&recorder_, &reader_}) {
      EXPECT_THAT(log, Not(HasSubstr(m->token)));
      EXPECT_THAT(log, Not(HasSubstr(m->line.substr(m->line.find(':') + 1, 64))));
    }
  }

  nalu::testing::TempDir dir_{"nalu-access-test"};
  Made recorder_, reader_;
  std::string tokens_file_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AccessProcessTest, EachEndpointAnswersEachKindOfCredential) {
  if (!Ready()) GTEST_SKIP() << "no test database";
  Start(/*metrics_auth=*/true);
  const std::string rec = recorder_.token, read = reader_.token;
  const std::string wrong = "nalu_" + std::string(64, '0');

  // Open endpoints answer the same whatever is sent; the others need
  // `right` and answer `ok` with it: their own answer on an empty database,
  // an error for some, which shows the request reached the handler.
  struct Endpoint {
    const char* method;
    const char* target;
    bool open;
    std::string right_token, other_token;  // with and without the right
    int ok;
  } endpoints[] = {
      {"POST", "/usage/features", false, rec, read, 200},
      {"GET", "/usage/features", false, read, rec, 200},
      {"GET", "/usage/sessions", false, read, rec, 400},
      {"GET", "/usage/export", false, read, rec, 200},
      {"GET", "/report", false, read, rec, 200},
      {"GET", "/usage/summary", false, read, rec, 500},
      {"GET", "/usage/summary/day", false, read, rec, 200},
      {"GET", "/usage/summary/week", false, read, rec, 200},
      {"GET", "/usage/summary/month", false, read, rec, 200},
      {"GET", "/usage/summary/today", false, read, rec, 500},
      {"GET", "/ui/", false, read, rec, 200},
      {"GET", "/ui/assets/favicon/browserconfig.xml", false, read, rec, 200},
      {"GET", "/", false, read, rec, 302},
      {"GET", "/nothing", false, read, rec, 404},
      {"GET", "/metrics", false, read, rec, 200},
      {"GET", "/healthz", true, "", "", 200},
      {"GET", "/readyz", true, "", "", 200},
      {"POST", "/version", true, "", "", 0},  // its own answer to an empty list
  };
  for (const auto& e : endpoints) {
    const std::string what = std::string(e.method) + " " + e.target;
    struct Column {
      const char* name;
      std::string credentials;
      int want;
    } columns[] = {
        {"no token", "", e.open ? e.ok : 401},
        {"wrong token (Bearer)", Bearer(wrong), e.open ? e.ok : 401},
        {"wrong token (Basic)", Basic(wrong), e.open ? e.ok : 401},
        {"token without the right (Bearer)", Bearer(e.other_token), e.open ? e.ok : 403},
        {"token without the right (Basic)", Basic(e.other_token), e.open ? e.ok : 403},
        {"right token (Bearer)", Bearer(e.right_token), e.ok},
        {"right token (Basic)", Basic(e.right_token), e.ok},
    };
    int open_status = 0;
    for (const auto& c : columns) {
      Reply r =
          Send(port_, e.method, e.target, e.open && c.credentials.empty() ? "" : c.credentials);
      if (e.open) {
        // Whatever the endpoint answers, it answers alike to everyone.
        if (open_status == 0) open_status = r.status;
        EXPECT_EQ(r.status, open_status) << what << ", " << c.name;
        EXPECT_NE(r.status, 401) << what;
        EXPECT_NE(r.status, 403) << what;
        continue;
      }
      EXPECT_EQ(r.status, c.want) << what << ", " << c.name << "\n" << r.head << "\n" << r.body;
      if (c.want == 401) {
        EXPECT_THAT(r.head, HasSubstr("WWW-Authenticate: Basic realm=\"nalu-usage\", "
                                      "charset=\"UTF-8\"\r\n"))
            << what;
        EXPECT_THAT(r.head, HasSubstr("WWW-Authenticate: Bearer realm=\"nalu-usage\"")) << what;
        EXPECT_THAT(r.head, HasSubstr("Content-Type: text/plain; charset=utf-8")) << what;
        EXPECT_EQ(r.body,
                  c.credentials.empty() ? "missing access token\n" : "invalid access token\n")
            << what;
      } else if (c.want == 403) {
        EXPECT_EQ(r.body, std::string("access token lacks the right ") +
                              (e.right_token == rec ? "record" : "read") + "\n")
            << what;
      }
    }
  }

  // A preflight needs no credentials.
  Reply preflight = Send(port_, "OPTIONS", "/usage/export", "-H 'Origin: https://app.example'");
  EXPECT_EQ(preflight.status, 200) << preflight.head;
  EXPECT_THAT(preflight.head,
              HasSubstr("Access-Control-Allow-Headers: Content-Type, Authorization"));

  // Refusals are counted like any other answer: the request metrics of the
  // endpoints (3 of 401 and 2 of 403 per endpoint; 13 of them are GET), and
  // the scrape's own counter for /metrics.
  const std::string metrics = Send(port_, "GET", "/metrics", Bearer(read)).body;
  struct Count {
    const char* series;
    long want;
  } counts[] = {
      {"http_requests_total\\{code=\"401\",method=\"get\"\\}", 13 * 3},
      {"http_requests_total\\{code=\"401\",method=\"post\"\\}", 3},
      {"http_requests_total\\{code=\"403\",method=\"get\"\\}", 13 * 2},
      {"http_requests_total\\{code=\"403\",method=\"post\"\\}", 2},
      {"promhttp_metric_handler_requests_total\\{code=\"401\"\\}", 3},
      {"promhttp_metric_handler_requests_total\\{code=\"403\"\\}", 2},
  };
  for (const auto& c : counts) EXPECT_EQ(Sample(metrics, c.series), c.want) << c.series;

  StopAndCheckLog();
}

TEST_F(AccessProcessTest, MetricsStayOpenUnlessAsked) {
  if (!Ready()) GTEST_SKIP() << "no test database";
  Start(/*metrics_auth=*/false);
  EXPECT_EQ(Send(port_, "GET", "/metrics", "").status, 200);
  EXPECT_EQ(Send(port_, "GET", "/usage/summary", "").status, 401);
  // A scrape that does not match the raw target /metrics is an ordinary
  // request: it falls to the page's root and needs the read right.
  EXPECT_EQ(Send(port_, "GET", "/metrics?x=1", "").status, 401);
  StopAndCheckLog();
}

TEST_F(AccessProcessTest, ABadTokenFileStopsStartUpNamingTheLine) {
  if (!Ready()) GTEST_SKIP() << "no test database";
  const std::string bad = dir_.Write("bad", recorder_.line + "\nfinance sha256:00 read\n");
  ServerProcess server(
      NALU_SERVER_BINARY,
      {"-address", "127.0.0.1:" + std::to_string(FreePort()), "-access-tokens", bad},
      EnvWithDatabase());
  EXPECT_EQ(server.Wait(30s), 1);
  EXPECT_THAT(server.Stderr(),
              HasSubstr("shutting down due to error: failed to read access tokens: " + bad +
                        ":2: invalid hash: expected \\\"sha256:\\\" and 64 hexadecimal digits"));
  EXPECT_THAT(server.Stderr(), Not(HasSubstr(recorder_.line.substr(recorder_.line.find(':') + 1))));
}

// The token maker needs no database: it runs with an environment that names
// none and exits 0.
TEST(NewTokenTest, PrintsATokenAndItsLineWithoutADatabase) {
  ServerProcess maker(NALU_SERVER_BINARY, {"--new-token", "instances", "--rights", "record"},
                      BaseEnv());
  EXPECT_EQ(maker.Wait(30s), 0) << maker.Stderr();
  EXPECT_THAT(maker.Stderr(), HasSubstr("shown once"));
  EXPECT_THAT(maker.Stderr(), Not(HasSubstr("level=")));  // no start-up at all

  int status = -1;
  RunCommand(std::string(NALU_SERVER_BINARY) + " -new-token instances -rights write 2>/dev/null",
             &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace nalu::testing
