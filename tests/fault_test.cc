// The running binary under faults, against a real PostgreSQL (the short
// form of bench/soak): SIGTERM and a database restart in the middle of a
// ping load lose no acknowledged ping and store nothing refused; clients
// that go away in the middle of a request, a listing or an export leave no
// query running; bad input gets its reply, stores nothing and leaves the
// server serving; readers that stall, large bodies of reports and more
// connections than allowed neither starve others nor go unanswered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/load_client.h"
#include "support/pg_process.h"
#include "support/private_cluster.h"
#include "support/server_process.h"

namespace nalu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The child's environment: `env` plus the sanitizer settings of the test
// run, so that a report from the server fails the test as it fails others.
std::map<std::string, std::string> WithSanitizerOptions(std::map<std::string, std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// Waits until `done` holds or `timeout` passes; whether it held.
// Sanitizer reports of a child that kept running (UBSan) or ended.
void ExpectNoSanitizerReport(const std::string& err) {
  EXPECT_THAT(err, Not(HasSubstr("runtime error:")));
  EXPECT_THAT(err, Not(HasSubstr("AddressSanitizer")));
  EXPECT_THAT(err, Not(HasSubstr("LeakSanitizer")));
}

// Stops `p` by SIGTERM: exit status 0 within the 5 s deadline plus the
// backend's close, and no shutdown that ran out of time.
void ExpectOrderlyStop(ServerProcess& p) {
  const auto start = Clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s), 0) << p.Stderr();
  EXPECT_LT(Clock::now() - start, 7s) << "the shutdown deadline is 5 s";
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("failed server shutdown")));
  ExpectNoSanitizerReport(p.Stderr());
}

// Sends all of `data` on the blocking socket `fd`; the bytes sent.
size_t SendSomeOf(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

class FaultTest : public PgProcessTest {
 protected:
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> args,
                                       std::map<std::string, std::string> env) {
    port_ = FreePort();
    args.insert(args.begin(), {"-address", "127.0.0.1:" + std::to_string(port_)});
    auto p = std::make_unique<ServerProcess>(NALU_SERVER_BINARY, args,
                                             WithSanitizerOptions(std::move(env)));
    EXPECT_TRUE(p->WaitForPort(port_, 60s)) << p->Stderr();
    return p;
  }
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> args) {
    return Start(std::move(args), EnvWithDatabase());
  }

  std::vector<std::string> StoredSessionIds(const std::string& uri, const std::string& cluster) {
    auto ids = QueryColumn(
        uri, "SELECT session_id FROM nalu.session_features WHERE cluster_id = '" + cluster + "'");
    EXPECT_TRUE(ids.ok()) << ids.error().message();
    return ids.ok() ? *ids : std::vector<std::string>{};
  }

  int64_t Rows() {
    auto n = db_->Query("SELECT count(*) FROM nalu.session_features");
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? std::stoll((*n)[0][0].value_or("-1")) : -1;
  }

  // POST /version answers 200: the server still serves.
  bool Serves() {
    HttpClient http(port_, 10s);
    return http.RoundTrip(MakeRequest("POST", "/version", R"({"major":3,"minor":6})", true))
               .status == 200;
  }

  int port_ = 0;
};

TEST_F(FaultTest, SigtermUnderLoadLosesNoAcknowledgedPing) {
  auto p = Start({"-summary-update-interval", "1s"});
  PingLoad load({.port = port_, .clients = 8, .pings_per_request = 3, .cluster = "sigterm"});
  load.Start();
  ASSERT_TRUE(WaitFor([&] { return load.Count(Outcome::kAcked) >= 300; }, 60s)) << p->Stderr();
  ExpectOrderlyStop(*p);
  // Requests after the stop find no listener.
  ASSERT_TRUE(WaitFor([&] { return load.Count(Outcome::kUnsent) >= 8; }, 10s));
  load.Stop();

  LoadTally t = load.Check(StoredSessionIds(db_->uri(), "sigterm"));
  std::cout << "SIGTERM under load: " << t.Describe() << "\n";
  EXPECT_TRUE(t.ok()) << t.Describe();
  EXPECT_EQ(t.failed, 0u) << t.Describe();
  EXPECT_GE(t.acked, 300u);
  EXPECT_THAT(UnexpectedErrorLines(p->Stderr()), IsEmpty());
}

// The database is a cluster of the test's own: stopping the shared one would
// fail every other test. The service must recover by itself (its pool drops
// the connections the restart broke); the summary updater logs failures while
// the database is gone and succeeds again afterwards.
TEST_F(FaultTest, DatabaseRestartUnderLoad) {
  auto cluster = PrivateCluster::Start(NALU_SOURCE_DIR "/scripts");
  if (!cluster.ok()) GTEST_SKIP() << "no private cluster: " << cluster.error().message();
  const std::string uri = (*cluster)->Uri();
  auto env = BaseEnv();
  env["POSTGRES_CONNECTION_STRING"] = uri;
  auto p = Start({"-summary-update-interval", "1s"}, env);
  // The moments at which updates complete, by the database's clock.
  ASSERT_TRUE(QueryColumn(uri, kUpdateLogSQL).ok());

  PingLoad load({.port = port_, .clients = 4, .cluster = "restart"});
  load.Start();
  ASSERT_TRUE(WaitFor([&] { return load.Count(Outcome::kAcked) >= 100; }, 60s)) << p->Stderr();

  ASSERT_TRUE((*cluster)->Stop().ok());
  // Requests during the outage are refused with the storage's error.
  const uint64_t failed_before = load.Count(Outcome::kFailed);
  EXPECT_TRUE(WaitFor([&] { return load.Count(Outcome::kFailed) >= failed_before + 20; }, 20s));
  EXPECT_TRUE(WaitFor(
      [&] { return p->Stderr().find("msg=\"failed to update summary: ") != std::string::npos; },
      10s))
      << "the updater logs its failures";
  const uint64_t acked_in_outage = load.Count(Outcome::kAcked);

  auto restarted = (*cluster)->Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  const auto up = Clock::now();
  // RECOVERY: the service serves pings again without being restarted.
  const bool recovered =
      WaitFor([&] { return load.Count(Outcome::kAcked) >= acked_in_outage + 50; }, 30s);
  EXPECT_TRUE(recovered) << "the service did not recover from the database restart";
  std::cout << "database restart: pings acknowledged again after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - up).count()
            << " ms\n";
  // The updater succeeds again: a rebuild after the restart.
  auto started = QueryColumn(uri, "SELECT extract(epoch FROM pg_postmaster_start_time())");
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_TRUE(WaitFor(
      [&] {
        auto n =
            QueryColumn(uri, "SELECT count(*) FROM public.update_log WHERE at > " + (*started)[0]);
        return n.ok() && (*n)[0] != "0";
      },
      20s))
      << "no summary update succeeded after the restart";
  load.Stop();

  LoadTally t = load.Check(StoredSessionIds(uri, "restart"));
  std::cout << "database restart under load: " << t.Describe() << "\n";
  EXPECT_TRUE(t.ok()) << t.Describe();
  EXPECT_GT(t.failed, 0u);
  for (const auto& [reply, n] : t.failures) {
    EXPECT_THAT(reply, StartsWith("500 failed to store feature usage data: ")) << n << " times";
  }
  // No request hangs on the dead server.
  EXPECT_LT(load.max_latency(), 15s);
  ExpectOrderlyStop(*p);
}

TEST_F(FaultTest, ClientsThatGoAwayLeaveNoQueryRunning) {
  auto p = Start({"-summary-update-interval", "1h"});  // migrates the schema
  // Enough rows that neither the listing nor the export can be sent before
  // the client goes away.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nalu.session_features (cluster_id, app_instance_id, "
                "session_id, component, feature_mask, time, stats) SELECT 'seed', 'i' || "
                "(g % 100), 's' || g, 'viewer', 524288, now() - g * interval '1 second', "
                "jsonb_build_object('k', repeat('x', 40)) FROM generate_series(1, 200000) g")
          .ok());

  const std::string half_post =
      "POST /usage/features HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n"
      R"([{"clusterId":"half","sessionId":"h","features":1})" +
      std::string(900, ' ');
  struct Case {
    const char* name;
    std::string request;
    size_t send;  // bytes of the request sent
    size_t read;  // bytes of the reply read before closing
  } cases[] = {
      {"half a request body", half_post, half_post.size(), 0},
      // Gone before the statement reaches the server: the storage's one
      // cancel request can arrive before the query starts and be ignored;
      // the connection is then given up at the next row, not read to the end.
      {"listing, nothing read", MakeRequest("GET", "/usage/features"), SIZE_MAX, 0},
      {"listing, 64 KiB read", MakeRequest("GET", "/usage/features"), SIZE_MAX, 64 << 10},
      {"export, nothing read", MakeRequest("GET", "/usage/export"), SIZE_MAX, 0},
      {"export, 64 KiB read", MakeRequest("GET", "/usage/export"), SIZE_MAX, 64 << 10},
  };
  for (const auto& c : cases) {
    // More times than the pool has connections: none may stay taken.
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < 6; ++i) {
      SendSomeReadSomeAndClose(port_, c.request, c.send, c.read);
      std::chrono::milliseconds took;
      // A cap for a stuck statement, not a speed check: `took` is printed.
      auto busy = WaitUntilNoBusyQueries(db_->uri(), db_->name(), 60s, &took);
      EXPECT_THAT(busy, IsEmpty()) << c.name;
      longest = std::max(longest, took);
    }
    std::cout << c.name << ": no query left after at most " << longest.count() << " ms\n";
    EXPECT_TRUE(Serves()) << c.name;
  }
  // The pool still has connections for a listing and a store.
  HttpClient http(port_, 30s);
  HttpReply listing = http.RoundTrip(MakeRequest("GET", "/usage/features?clusterId=none"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body,
            "cluster_id,app_instance_id,session_id,component,time,feature_mask,stats\n");
  EXPECT_EQ(http.RoundTrip(MakeRequest("POST", "/usage/features",
                                       R"([{"clusterId":"after","features":1}])"))
                .status,
            200);
  auto half = db_->Query("SELECT count(*) FROM nalu.session_features WHERE cluster_id = 'half'");
  ASSERT_TRUE(half.ok());
  EXPECT_EQ((*half)[0][0], "0") << "a request cut short is never handled";
  ExpectOrderlyStop(*p);
}

// Each bad request gets the reply the service documents for it, stores
// nothing, and the server serves the next client.
TEST_F(FaultTest, BadInputGetsItsReplyAndStoresNothing) {
  auto p = Start({"-summary-update-interval", "1h"});
  const std::string kParse = "failed to parse feature usage data: ";
  auto post = [](std::string_view body) {
    return MakeRequest("POST", "/usage/features", body, true);
  };
  auto nested = [](size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const uint64_t kLimit = 64ull << 20;  // the server's body limit
  std::string chunked_over =
      "POST /usage/features HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i <= 64; ++i) {
    chunked_over += "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  }
  chunked_over += "0\r\n\r\n";
  std::string header_flood = "POST /usage/features HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (int i = 0; i < 50000; ++i) header_flood += "X-Flood: " + std::to_string(i) + "\r\n";
  std::string header_over_limit = header_flood;
  for (int i = 0; i < 100000; ++i) header_over_limit += "X-Flood: " + std::to_string(i) + "\r\n";
  header_flood += "Content-Length: 2\r\n\r\n[]";
  header_over_limit += "Content-Length: 2\r\n\r\n[]";

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // the whole reply body; a prefix when it ends in "..."
  } cases[] = {
      // Bodies that are not a list of reports.
      {"not JSON", post("hello"), 500,
       kParse + "invalid character 'h' at offset 0 looking for beginning of value\n"},
      {"empty body", post(""), 500, kParse + "EOF\n"},
      {"an object", post(R"({"features":1})"), 500,
       kParse + "expected an array of feature reports, got an object\n"},
      {"cut short", post(R"([{"features":1)"), 500, kParse + "..."},
      {"text for the feature bits", post(R"([{"features":"1"}])"), 500,
       kParse + "feature report 0: field \"features\": expected a 64-bit integer, got a string\n"},
      {"fraction", post(R"([{"features":1.5}])"), 500,
       kParse + "feature report 0: field \"features\": expected a 64-bit integer, got the number "
                "1.5\n"},
      {"beyond 64 bits", post(R"([{"features":99999999999999999999}])"), 500,
       kParse + "feature report 0: field \"features\": expected a 64-bit integer, got the number "
                "99999999999999999999\n"},
      {"beyond double", post(R"([{"features":1e400}])"), 500,
       kParse + "feature report 0: field \"features\": expected a 64-bit integer, got the number "
                "1e400\n"},
      {"a time that is not RFC 3339", post(R"([{"features":1,"time":"yesterday"}])"), 500,
       kParse + "feature report 0: field \"time\": invalid RFC 3339 time \"yesterday\"..."},
      {"a text for the session", post(R"([{"features":1,"sessionId":7}])"), 500, kParse + "..."},
      // The stats are kept as JSON text; the database refuses what jsonb
      // cannot hold, and the store fails as a whole.
      {"a number jsonb cannot hold", post(R"([{"features":1,"stats":1e999999}])"), 500,
       "failed to store feature usage data: ..."},
      // Nesting is bounded while the first value is scanned.
      {"100k nested arrays", post(nested(100000)), 500,
       kParse + "nesting deeper than 10000 levels at offset 10000\n"},
      {"100k open arrays", post(std::string(100000, '[')), 500,
       kParse + "nesting deeper than 10000 levels at offset 10000\n"},
      {"100k nested arrays in the stats",
       post(R"([{"features":1,"stats":)" + nested(100000) + "}]"), 500,
       kParse + "nesting deeper than 10000 levels at offset 10021\n"},
      {"invalid UTF-8 between values", post("[{\"features\":1} \xff]"), 500,
       kParse + "invalid character 0xff at offset 16 after array element\n"},
      // Framing refused before any handler runs.
      {"a body over the limit",
       "POST /usage/features HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLimit + 1) +
           "\r\n\r\n[" + std::string(kLimit, ' '),
       413, "request body too large\n"},
      {"a chunked body over the limit", chunked_over, 413, "request body too large\n"},
      {"Content-Length and chunked",
       "POST /usage/features HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400, "400 Bad Request\n"},
      {"two lengths",
       "POST /usage/features HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: "
       "3\r\n\r\n[] ",
       400, "400 Bad Request\n"},
      {"negative length",
       "POST /usage/features HTTP/1.1\r\nHost: x\r\nContent-Length: -2\r\n\r\n[]", 400,
       "400 Bad Request\n"},
      {"a coding before chunked",
       "POST /usage/features HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "0\r\n\r\n",
       501, "unsupported transfer coding\n"},
      {"a bad chunk size",
       "POST /usage/features HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n[]"
       "\r\n0\r\n\r\n",
       400, "400 Bad Request\n"},
      {"no Host", "POST /usage/features HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]", 400,
       "400 Bad Request\n"},
      {"bare line feeds", "POST /usage/features HTTP/1.1\nHost: x\nContent-Length: 2\n\n[]", 400,
       "400 Bad Request\n"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "400 Bad Request\n"},
      // Headers: many are served up to the limit, beyond it 431.
      {"50k headers", header_flood, 200, ""},
      {"headers over 1 MiB", header_over_limit, 431, "431 Request Header Fields Too Large\n"},
      {"one header over 1 MiB",
       "POST /usage/features HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') +
           "\r\nContent-Length: 2\r\n\r\n[]",
       431, "431 Request Header Fields Too Large\n"},
      // A body of exactly the limit is read and handled.
      {"a body of the limit", post("[" + std::string(kLimit - 2, ' ') + "]"), 200, ""},
  };
  for (const auto& c : cases) {
    std::string reply = Exchange(port_, c.request, 60s);
    EXPECT_EQ(StatusOf(reply), c.status) << c.name << ": " << reply.substr(0, 300);
    std::string body = BodyOf(reply);
    if (c.body.ends_with("...")) {
      EXPECT_THAT(body, StartsWith(c.body.substr(0, c.body.size() - 3))) << c.name;
    } else {
      EXPECT_EQ(body, c.body) << c.name;
    }
    EXPECT_EQ(Rows(), 0) << c.name;
    EXPECT_TRUE(Serves()) << "after " << c.name;
  }

  // Invalid UTF-8 inside a text is read leniently, as U+FFFD, and stored.
  std::string reply = Exchange(port_, post("[{\"clusterId\":\"a\xff\",\"features\":1}]"));
  EXPECT_EQ(StatusOf(reply), 200) << reply;
  auto stored = db_->Query("SELECT cluster_id FROM nalu.session_features");
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0][0], "a\xEF\xBF\xBD");
  ExpectOrderlyStop(*p);
}

// Readers that start an export or a listing and then stop reading hold no
// more than the streams' share of the pool: pings are acknowledged and
// summaries answered meanwhile, and every stalled stream is ended by the
// send time-out (or, waiting for a stream's connection, given up after the
// acquire time-out), leaving no query running.
TEST_F(FaultTest, StalledReadersLeaveIngestAndSummariesServed) {
  auto env = EnvWithDatabase();
  env["POSTGRES_CONNECTION_STRING"] += "&pool_max_conns=4";  // streams may hold 2
  auto p = Start(
      {"-summary-update-interval", "1s", "-send-timeout", "3s", "-pg-acquire-timeout", "5s"}, env);
  // Rows that do not compress, so that neither reply fits the socket
  // buffers of a reader that stopped.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nalu.session_features (cluster_id, app_instance_id, "
                "session_id, component, feature_mask, time, stats) SELECT 'seed', 'i' || "
                "(g % 100), md5(g::text), 'viewer', 524288, now() - g * interval '1 second', "
                "jsonb_build_object('k', md5((g * 7)::text) || md5((g * 13)::text)) "
                "FROM generate_series(1, 150000) g")
          .ok());
  std::vector<std::unique_ptr<StalledReader>> readers;
  for (int i = 0; i < 3; ++i) {
    for (const char* target : {"/usage/export", "/usage/features"}) {
      readers.push_back(
          std::make_unique<StalledReader>(port_, MakeRequest("GET", target, {}, true)));
      ASSERT_TRUE(readers.back()->connected());
    }
  }
  PingLoad load({.port = port_, .clients = 2, .cluster = "stalled"});
  load.Start();
  ASSERT_TRUE(WaitFor([&] { return load.Count(Outcome::kAcked) >= 50; }, 60s)) << p->Stderr();
  HttpClient http(port_, 30s);
  EXPECT_EQ(http.RoundTrip(MakeRequest("GET", "/usage/summary/day")).status, 200);

  for (auto& r : readers) EXPECT_TRUE(r->Closed(90s)) << "a stalled stream was never ended";
  EXPECT_THAT(WaitUntilNoBusyQueries(db_->uri(), db_->name(), 10s), IsEmpty());
  load.Stop();
  LoadTally t = load.Check(StoredSessionIds(db_->uri(), "stalled"));
  std::cout << "stalled readers: " << t.Describe() << ", longest ping wait "
            << std::chrono::duration_cast<std::chrono::milliseconds>(load.max_latency()).count()
            << " ms\n";
  EXPECT_TRUE(t.ok()) << t.Describe();
  EXPECT_EQ(t.failed, 0u) << t.Describe();
  EXPECT_THAT(p->Stderr(), HasSubstr("the client accepted no bytes of the reply in time"));
  EXPECT_TRUE(Serves());
  ExpectOrderlyStop(*p);
}

// A large body of empty reports is answered and stores nothing; more
// reports worth storing than max-reports are refused whole with 413.
TEST_F(FaultTest, LargeBodiesOfReportsCostWhatTheyKeep) {
  auto p = Start({"-summary-update-interval", "1h", "-max-reports", "1000"});
  const int64_t rows_before = Rows();
  std::string empties = "[{}";
  empties.reserve(16 << 20);
  while (empties.size() < (16u << 20)) empties += ",{}";
  empties += "]";
  const long rss_before = StatusKiB(p->pid());
  HttpClient http(port_, 120s);
  HttpReply r = http.RoundTrip(MakeRequest("POST", "/usage/features", empties));
  EXPECT_EQ(r.status, 200) << r.body;
  std::cout << "16 MiB of empty reports: resident " << rss_before / 1024 << " MiB before, peak "
            << StatusKiB(p->pid(), "VmHWM") / 1024 << " MiB, " << StatusKiB(p->pid()) / 1024
            << " MiB after\n";

  std::string many = "[";
  for (int i = 0; i < 1001; ++i) many += std::string(i ? "," : "") + R"({"features":1})";
  many += "]";
  r = http.RoundTrip(MakeRequest("POST", "/usage/features", many));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body,
            "too many feature reports: more than 1000 worth storing in one request "
            "(max-reports); nothing was stored, send them in smaller batches\n");
  EXPECT_EQ(Rows(), rows_before);
  EXPECT_TRUE(Serves());
  ExpectOrderlyStop(*p);
}

// Connections beyond max-connections get a 503 that says why, however the
// ones held behave (here: each sent part of a large header and stopped);
// once they are gone, clients are served again.
TEST_F(FaultTest, ConnectionCapRefusesTheRestWith503) {
  auto p = Start({"-summary-update-interval", "1h", "-max-connections", "20"});
  const std::string partial =
      "GET /version HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(256 << 10, 'p');
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_EQ(SendSomeOf(fd, partial), partial.size());
  }
  std::cout << "20 connections with 256 KiB of header each: resident " << StatusKiB(p->pid()) / 1024
            << " MiB\n";
  for (int i = 0; i < 5; ++i) {
    std::string reply = Exchange(port_, MakeRequest("GET", "/healthz", {}, true), 10s);
    EXPECT_EQ(StatusOf(reply), 503) << reply;
    EXPECT_EQ(BodyOf(reply), "too many connections: this server serves at most 20 at once\n");
    EXPECT_THAT(reply, HasSubstr("Retry-After: 5\r\n"));
  }
  for (int fd : held) close(fd);
  EXPECT_TRUE(WaitFor([&] { return Serves(); }, 30s));
  EXPECT_THAT(p->Stderr(), HasSubstr("connections refused with 503"));
  ExpectOrderlyStop(*p);
}

}  // namespace
}  // namespace nalu::testing
