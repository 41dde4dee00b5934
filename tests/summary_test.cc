// The usage summaries and the summary updater of the running binary against
// a real PostgreSQL: stored pings priced by the configured cost table, the
// five summary endpoints, the runtime role, the updater's rhythm and its end
// at shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "storage/testing/test_database.h"
#include "support/pg_process.h"
#include "support/server_process.h"
#include "util/time.h"

namespace nalu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;
  std::string body;
};

Reply Get(int port, const std::string& path) {
  std::string out =
      RunCommand("curl -s -w '|%{http_code}' http://127.0.0.1:" + std::to_string(port) + path);
  Reply r;
  size_t bar = out.rfind('|');
  if (bar == std::string::npos) return r;
  r.body = out.substr(0, bar);
  r.status = std::atoi(out.c_str() + bar + 1);
  return r;
}

// Completed UpdateSummary calls, from the storage timing histogram.
int Updates(int port) {
  static const std::regex kCount(
      R"re(naluvex_db_duration_seconds_count\{[^}]*event="update_summary"[^}]*\} ([0-9]+))re");
  std::smatch m;
  std::string body = Get(port, "/metrics").body;
  if (!std::regex_search(body, m, kCount)) return 0;
  return std::stoi(m[1]);
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::testing::TestDatabase::Create();
    if (!db.ok()) GTEST_SKIP() << "no test database: " << db.error().message();
    db_ = std::move(*db);
    // A zone in which it is about noon now, so that the worked example's
    // half hour lies on one day of the database whenever the test runs:
    // the server's sessions take it from the database, the test's own
    // session sets it. "Etc/GMT-12" is 12 hours east of UTC.
    const int hours = 12 - static_cast<int>(std::time(nullptr) % 86400 / 3600);
    const std::string zone = hours == 0  ? std::string("UTC")
                             : hours > 0 ? "Etc/GMT-" + std::to_string(hours)
                                         : "Etc/GMT+" + std::to_string(-hours);
    ASSERT_TRUE(
        db_->Exec("ALTER DATABASE " + db_->name() + " SET timezone TO '" + zone + "'").ok());
    ASSERT_TRUE(db_->Exec("SET timezone TO '" + zone + "'").ok());
  }

  // Starts the server on the test database with `args`; fails the test when
  // it does not listen.
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> args,
                                       std::map<std::string, std::string> env = BaseEnv()) {
    port_ = FreePort();
    args.insert(args.begin(), {"-address", "127.0.0.1:" + std::to_string(port_)});
    if (!env.contains("POSTGRES_CONNECTION_STRING")) env["POSTGRES_CONNECTION_STRING"] = db_->uri();
    auto p = std::make_unique<ServerProcess>(NALU_SERVER_BINARY, args, env);
    EXPECT_TRUE(p->WaitForPort(port_, 60s)) << p->Stderr();
    return p;
  }

  // Waits until at least `n` updates have completed.
  bool WaitForUpdates(int n, std::chrono::milliseconds timeout = 20s) {
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      if (Updates(port_) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Stores the pings of the worked example (two instances of cluster c1,
  // masks 1 and 2), the first of them 24 minutes ago, all on one day of the
  // database's time zone. Returns the start of that day as Unix seconds.
  int64_t StoreWorkedExample() {
    const int64_t base = std::time(nullptr) - 24 * 60;
    struct Ping {
      const char* instance;
      int minute;
      int mask;
    } pings[] = {{"a1", 0, 1},  {"a1", 2, 1}, {"a1", 6, 2}, {"a1", 8, 2},
                 {"a1", 20, 1}, {"a2", 3, 2}, {"a2", 7, 2}, {"a2", 9, 1}};
    std::string sql =
        "INSERT INTO nalu.session_features (cluster_id, app_instance_id, session_id, component, "
        "feature_mask, time) VALUES ";
    for (size_t i = 0; i < std::size(pings); ++i) {
      if (i > 0) sql += ", ";
      sql += "('c1', '" + std::string(pings[i].instance) + "', 's', 'viewer', " +
             std::to_string(pings[i].mask) + ", to_timestamp(" +
             std::to_string(base + 60 * pings[i].minute) + "))";
    }
    EXPECT_TRUE(db_->Exec(sql).ok());
    auto day = db_->Query("SELECT extract(epoch FROM date_trunc('day', to_timestamp($1)))::bigint",
                          {std::to_string(base)});
    EXPECT_TRUE(day.ok());
    return day.ok() ? std::stoll(*(*day)[0][0]) : 0;
  }

  // The start of the week or month containing `day`, in the database's zone.
  int64_t Trunc(const char* unit, int64_t day) {
    auto r = db_->Query(std::string("SELECT extract(epoch FROM date_trunc('") + unit +
                            "', to_timestamp($1)))::bigint",
                        {std::to_string(day)});
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::stoll(*(*r)[0][0]) : 0;
  }

  // How the server writes the instant a day of the database's zone starts.
  static std::string Rfc3339(int64_t unix) { return Time::FromUnix(unix).FormatRFC3339Nano(); }

  // Checks the five answers of the worked example under `entitlement_json`
  // ("start":..,"end":..,"entitled":..).
  void ExpectWorkedExample(int64_t day, const std::string& entitlement_json) {
    const std::string head = "{" + entitlement_json + ",\"used\":10,\"numCurrentUsers\":1";
    struct Case {
      const char* path;
      int64_t bucket;  // -1: no "instances"
    } cases[] = {
        {"/usage/summary/day", day},
        {"/usage/summary/week", Trunc("week", day)},
        {"/usage/summary/month", Trunc("month", day)},
        {"/usage/summary/today", day},
        {"/usage/summary", -1},
    };
    for (const auto& c : cases) {
      Reply r = Get(port_, c.path);
      EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
      std::string want = head;
      if (c.bucket >= 0) {
        want += ",\"instances\":[{\"date\":\"" + Rfc3339(c.bucket) + "\",\"count\":10}]";
      }
      EXPECT_EQ(r.body, want + "}\n") << c.path;
    }
  }

  std::unique_ptr<storage::testing::TestDatabase> db_;
  int port_ = 0;
};

TEST_F(SummaryTest, EmptyDatabase) {
  auto p = Start({"-summary-update-interval", "1s"});
  ASSERT_TRUE(WaitForUpdates(1)) << p->Stderr();
  const std::string empty =
      "{\"start\":\"0001-01-01T00:00:00Z\",\"end\":\"0001-01-01T00:00:00Z\",\"entitled\":0,"
      "\"used\":0,\"numCurrentUsers\":0}\n";
  for (const char* path : {"/usage/summary/day", "/usage/summary/week", "/usage/summary/month"}) {
    Reply r = Get(port_, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, empty) << path;
  }
  Reply today = Get(port_, "/usage/summary/today");
  EXPECT_EQ(today.status, 500);
  EXPECT_EQ(today.body, "failed to get today's usage summary: no session data found for today\n");
  Reply all = Get(port_, "/usage/summary");
  EXPECT_EQ(all.status, 500);
  EXPECT_THAT(
      all.body,
      StartsWith("failed to get usage summary: failed to request number of used sessions: "));
  // Only GET is served; a trailing slash is another path.
  EXPECT_EQ(Get(port_, "/usage/summary/").status, 404);
  std::string out =
      RunCommand("curl -s -X POST -w '|%{http_code}' http://127.0.0.1:" + std::to_string(port_) +
                 "/usage/summary/week");
  EXPECT_EQ(out,
            "invalid request on endpoint /usage/summary/week, expecting [GET] but got POST\n|405");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  // The failures were logged by the error reply, with their step names.
  EXPECT_THAT(p->Stderr(), HasSubstr("level=error msg=\"failed to get today's usage summary: no "
                                     "session data found for today\" caller="));
  EXPECT_THAT(p->Stderr(), HasSubstr("periodic=true step=usage-summary-today"));
  EXPECT_THAT(p->Stderr(), HasSubstr("periodic=true step=usage-summary token="));
  // Updates of an empty database succeed.
  for (const auto& line : UnexpectedErrorLines(p->Stderr())) {
    EXPECT_THAT(line, Not(HasSubstr("failed to update summary")));
  }
}

TEST_F(SummaryTest, WorkedExampleWithTheTableAndEntitlementFromTheFile) {
  const std::string file = "/tmp/nalu-summary-test-" + db_->name() + ".yaml";
  std::ofstream(file) << "summary-update-interval: 1s\n"
                         "entitlement:\n"
                         "  start: 2024-01-01T00:00:00Z\n"
                         "  end: 2030-12-31T00:00:00Z\n"
                         "  entitled: 100000\n"
                         "costs:\n"
                         "  - {features: 1, cost: 1}\n"
                         "  - {features: 2, cost: 2}\n";
  auto p = Start({"-config", file});
  ASSERT_TRUE(WaitForUpdates(1)) << p->Stderr();
  const int64_t day = StoreWorkedExample();
  const int before = Updates(port_);
  ASSERT_TRUE(WaitForUpdates(before + 2)) << p->Stderr();
  ExpectWorkedExample(day,
                      "\"start\":\"2024-01-01T00:00:00Z\",\"end\":\"2030-12-31T00:00:00Z\","
                      "\"entitled\":100000");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  EXPECT_THAT(UnexpectedErrorLines(p->Stderr()), ::testing::IsEmpty());
  std::remove(file.c_str());
}

TEST_F(SummaryTest, WorkedExampleWithTheTableAndEntitlementFromFlags) {
  auto p = Start({"-summary-update-interval", "1s", "-costs", "1=1,2=2", "-entitlement-start",
                  "2024-03-01T10:00:00.25+01:00", "-entitled", "7"});
  ASSERT_TRUE(WaitForUpdates(1)) << p->Stderr();
  const int64_t day = StoreWorkedExample();
  const int before = Updates(port_);
  ASSERT_TRUE(WaitForUpdates(before + 2)) << p->Stderr();
  ExpectWorkedExample(day,
                      "\"start\":\"2024-03-01T10:00:00.25+01:00\",\"end\":\"0001-01-01T00:00:00Z\","
                      "\"entitled\":7");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
}

TEST_F(SummaryTest, DefaultCostTablePricesOnlyBits19To23) {
  auto p = Start({"-summary-update-interval", "1s"});
  ASSERT_TRUE(WaitForUpdates(1)) << p->Stderr();
  StoreWorkedExample();  // masks 1 and 2 cost nothing by default
  ASSERT_TRUE(db_->Exec("INSERT INTO nalu.session_features (cluster_id, app_instance_id, "
                        "session_id, component, feature_mask, time) VALUES ('c2', 'b1', 's', 'v', "
                        "1572864, now() - interval '1 minute')")
                  .ok());  // 0x80000 | 0x100000: 10 + 15
  const int before = Updates(port_);
  ASSERT_TRUE(WaitForUpdates(before + 2)) << p->Stderr();
  Reply r = Get(port_, "/usage/summary");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("\"entitled\":0,\"used\":25,"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
}

TEST_F(SummaryTest, ServiceRunsAsTheRuntimeRole) {
  auto role = db_->CreateLoginRole();
  ASSERT_TRUE(role.ok()) << role.error().message();
  // The role's password, as the helper set it, is in its URI.
  std::string password;
  PQconninfoOption* opts = PQconninfoParse(db_->UriFor(*role).c_str(), nullptr);
  ASSERT_NE(opts, nullptr);
  for (auto* o = opts; o->keyword; ++o) {
    if (std::string(o->keyword) == "password" && o->val) password = o->val;
  }
  PQconninfoFree(opts);
  auto p = Start({"-summary-update-interval", "1s", "-runtime-user", *role, "-runtime-password",
                  password, "-entitled", "100"});
  ASSERT_TRUE(WaitForUpdates(1)) << p->Stderr();
  // Every endpoint that reaches the database, with the role's rights only:
  // a ping stored, then counted by the updater, listed, exported and summed.
  const std::string now = std::to_string(std::time(nullptr));
  const std::string ping = R"([{"clusterId":"c1","appInstanceId":"a1","sessionId":"s1",)"
                           R"("component":"viewer","time":")" +
                           Rfc3339(std::time(nullptr) - 60) + R"(","features":524288}])";
  EXPECT_EQ(RunCommand("curl -s -o /dev/null -w '%{http_code}' --data-binary '" + ping +
                       "' http://127.0.0.1:" + std::to_string(port_) + "/usage/features"),
            "200");
  const int before = Updates(port_);
  ASSERT_TRUE(WaitForUpdates(before + 2)) << p->Stderr();
  const std::string range = "?start=0&end=" + now;
  for (const std::string& path :
       {"/usage/features" + range, "/usage/export" + range, std::string("/usage/summary"),
        std::string("/usage/summary/day"), std::string("/usage/summary/week"),
        std::string("/usage/summary/month"), std::string("/usage/summary/today"),
        std::string("/report"), std::string("/readyz")}) {
    Reply r = Get(port_, path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  EXPECT_THAT(Get(port_, "/usage/features" + range).body, HasSubstr("c1,a1,s1,viewer,"));
  EXPECT_THAT(Get(port_, "/usage/summary").body, HasSubstr("\"used\":10,"));
  const std::string metrics = Get(port_, "/metrics").body;
  EXPECT_THAT(metrics, Not(HasSubstr("nalu_usage_sessions_last_update_timestamp_seconds 0\n")));
  // The entitlement gauges follow the updater's count.
  EXPECT_THAT(metrics, HasSubstr("\nnalu_tokens_used 10\n"));
  EXPECT_THAT(metrics, HasSubstr("\nnalu_tokens_entitled 100\n"));
  // Every connection of the service to this database is the runtime role's
  // (the migrator, which ran as the admin, has closed its own).
  auto users = db_->Query(
      "SELECT usename FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid() AND backend_type = 'client backend'");
  ASSERT_TRUE(users.ok()) << users.error().message();
  ASSERT_FALSE(users->empty());
  for (const auto& row : *users) EXPECT_EQ(row[0].value_or(""), *role);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  EXPECT_THAT(UnexpectedErrorLines(p->Stderr()), ::testing::IsEmpty());
}

TEST_F(SummaryTest, AWrongRuntimePasswordIsNeverShown) {
  auto role = db_->CreateLoginRole();
  ASSERT_TRUE(role.ok()) << role.error().message();
  auto p = Start({"-summary-update-interval", "1s", "-runtime-user", *role, "-runtime-password",
                  "Wr0ngS3cretPw"});
  for (int i = 0; i < 500 && p->Stderr().find("failed to update summary") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(p->Stderr(), HasSubstr("level=error msg=\"failed to update summary: "));
  Reply r = Get(port_, "/usage/summary/day");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("failed to get usage summary in day format: "));
  EXPECT_THAT(r.body, Not(HasSubstr("Wr0ngS3cretPw")));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("Wr0ngS3cretPw")));
}

TEST_F(SummaryTest, AnIntervalOfZeroOrLessIsFatalAfterTheDatabaseSteps) {
  for (const char* interval : {"0s", "-1s"}) {
    auto env = BaseEnv();
    env["POSTGRES_CONNECTION_STRING"] = db_->uri();
    ServerProcess p(NALU_SERVER_BINARY, {"-summary-update-interval", interval}, env);
    EXPECT_EQ(p.Wait(30s), 1) << interval;
    EXPECT_THAT(p.Stderr(), HasSubstr(std::string("level=fatal msg=\"shutting down due to error: "
                                                  "failed to setup quorel: received invalid update "
                                                  "interval: ") +
                                      interval + " (must be greater than 0s)\""));
  }
}

TEST_F(SummaryTest, ASlowUpdateIsFollowedByExactlyOneMoreThenTheTickerRhythm) {
  auto p = Start({"-summary-update-interval", "2s"});
  ASSERT_TRUE(WaitForUpdates(1, 30s)) << p->Stderr();
  // The database notes the moment each update completes, so the rhythm is
  // read from the server's clock, not from polling.
  ASSERT_TRUE(db_->Exec(kUpdateLogSQL).ok());
  auto column = [&](const std::string& sql) {
    std::vector<double> out;
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (rows.ok()) {
      for (const auto& row : *rows) out.push_back(row[0] ? std::stod(*row[0]) : 0);
    }
    return out;
  };
  // Hold the summary table until the update of a tick waits for it.
  ASSERT_TRUE(db_->Exec("BEGIN; LOCK TABLE nalu.summary IN ACCESS EXCLUSIVE MODE").ok());
  std::vector<double> blocked;
  for (int i = 0; i < 500 && blocked.empty(); ++i) {
    blocked = column(
        "SELECT extract(epoch FROM query_start) FROM pg_stat_activity WHERE datname = "
        "current_database() AND wait_event_type = 'Lock'");
    if (blocked.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(blocked.size(), 1u);
  const double tick = blocked[0];  // the ticks fall due at tick + k * 2s
  // Release after 3.3 intervals: the ticks of +2s, +4s and +6s fell due.
  for (;;) {
    auto now = column("SELECT extract(epoch FROM clock_timestamp())");
    if (now.empty() || now[0] >= tick + 6.6) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(db_->Exec("ROLLBACK").ok());
  std::vector<double> at;
  for (int i = 0; i < 750 && at.size() < 3; ++i) {
    at = column("SELECT at FROM public.update_log WHERE at > " + std::to_string(tick) +
                " ORDER BY at");
    if (at.size() < 3) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(at.size(), 3u);
  // The slow update ran at the release, one held tick right after it, and
  // the next update on the ticker's rhythm at tick + 8s, not at once. The
  // bounds are on order (before or after a tick fell due), with room for a
  // slow machine: `tick` is when the blocked statement started, a little
  // after its tick.
  EXPECT_GE(at[0], tick + 6.6);
  EXPECT_LT(at[1], tick + 8.0) << "the held tick runs before the next one is due";
  EXPECT_GE(at[2], tick + 7.5) << "only one held tick";
  EXPECT_LT(at[2], tick + 10.0) << "ticker rhythm";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  EXPECT_THAT(UnexpectedErrorLines(p->Stderr()), ::testing::IsEmpty());
}

TEST_F(SummaryTest, ShutdownDuringAnUpdateEndsPromptlyWithOneErrorLine) {
  auto p = Start({"-summary-update-interval", "1s"});
  ASSERT_TRUE(WaitForUpdates(1)) << p->Stderr();
  ASSERT_TRUE(db_->Exec("BEGIN; LOCK TABLE nalu.summary IN ACCESS EXCLUSIVE MODE").ok());
  // Wait until the next update waits for the lock.
  bool waiting = false;
  for (int i = 0; i < 300 && !waiting; ++i) {
    auto rows = db_->Query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'");
    waiting = rows.ok() && (*rows)[0][0] == std::optional<std::string>("1");
    if (!waiting) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waiting);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  ASSERT_TRUE(db_->Exec("ROLLBACK").ok());
  const std::string err = p->Stderr();
  // The update was cancelled, not waited out until the shutdown deadline.
  EXPECT_THAT(err, Not(HasSubstr("failed server shutdown")));
  EXPECT_EQ(CountLines(err, "level=error"), 1) << err;
  EXPECT_EQ(
      CountLines(err, "level=error msg=\"failed to update summary: failed to update summary: "), 1)
      << err;
  EXPECT_THAT(err, HasSubstr("periodic=true step=update-summary"));
  EXPECT_LT(err.find("failed to update summary"), err.find("msg=\"shutdown finished\""));
}

}  // namespace
}  // namespace nalu::testing
