// The web page of the real binary over a seeded database, in headless
// Chromium: pings stored in nalu.session_features are priced by the
// binary's summary updater with a cost table of its own, the day summary
// shows the tokens 5, 0 and 7 on three consecutive days, and
// ui_page_test.mjs checks the page and its charts in a browser west and
// east of UTC, and once behind an access token that the browser sends as
// the Basic password. Skipped without PG_TEST_DSN.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/testing/test_database.h"
#include "support/server_process.h"
#include "util/testing/temp_dir.h"

namespace nalu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Priced by the table 1=1,2=2 under the rules of the stored update_summary:
// each 5-minute token interval charges every entry that shares a bit with
// the set accumulated in it; a session ends after 5 minutes of silence.
//
// 2023-03-20, 5 tokens: a1 pings 1 at 10:00 and 10:02, 2 at 10:06 and
//   10:08. The ping of 10:06 ends the first interval with the set 3 (1 + 2),
//   the session closes with the set 2 (2): 5.
// 2023-03-21, 0 tokens: a2 pings 4, a bit no entry holds: a session of
//   cost 0, so the day has a bucket with count 0.
// 2023-03-22, 7 tokens: a3 pings 2 at 10:03 and 10:07, 1 at 10:09: the
//   interval ends with the set 3 (3), the session closes with the set 1
//   (1): 4. a4 pings 3 once at 12:00: both entries, 3. Together 7.
constexpr const char* kPings =
    "INSERT INTO nalu.session_features (cluster_id, app_instance_id, session_id, component, "
    "feature_mask, time) VALUES "
    "('c1', 'a1', 's', 'viewer', 1, '2023-03-20T10:00:00Z'), "
    "('c1', 'a1', 's', 'viewer', 1, '2023-03-20T10:02:00Z'), "
    "('c1', 'a1', 's', 'viewer', 2, '2023-03-20T10:06:00Z'), "
    "('c1', 'a1', 's', 'viewer', 2, '2023-03-20T10:08:00Z'), "
    "('c1', 'a2', 's', 'viewer', 4, '2023-03-21T09:30:00Z'), "
    "('c1', 'a3', 's', 'viewer', 2, '2023-03-22T10:03:00Z'), "
    "('c1', 'a3', 's', 'viewer', 2, '2023-03-22T10:07:00Z'), "
    "('c1', 'a3', 's', 'viewer', 1, '2023-03-22T10:09:00Z'), "
    "('c2', 'a4', 's', 'viewer', 3, '2023-03-22T12:00:00Z')";

// The day summary once the updater has priced the pings; the days are
// midnights UTC, the zone of the database and of the binary.
constexpr const char* kDaySummary =
    "{\"start\":\"2023-03-01T00:00:00Z\",\"end\":\"2023-03-31T23:59:59Z\",\"entitled\":100,"
    "\"used\":12,\"numCurrentUsers\":0,\"instances\":["
    "{\"date\":\"2023-03-20T00:00:00Z\",\"count\":5},"
    "{\"date\":\"2023-03-21T00:00:00Z\",\"count\":0},"
    "{\"date\":\"2023-03-22T00:00:00Z\",\"count\":7}]}\n";

// `credentials`: curl's arguments for them, or "".
std::string Get(int port, const std::string& path, const std::string& credentials = "") {
  return RunCommand("curl -s " + credentials + " http://127.0.0.1:" + std::to_string(port) + path);
}

struct Zone {
  const char* name;
  const char* tz;      // the browser's time zone
  const char* labels;  // the chart labels of the three midnights UTC there
  bool token = false;  // serve behind an access token with the right read
};

void PrintTo(const Zone& zone, std::ostream* os) { *os << zone.name << " (" << zone.tz << ")"; }

class SeededPageTest : public ::testing::TestWithParam<Zone> {};

TEST_P(SeededPageTest, ChartsShowTheUpdatersDaySummary) {
  auto created = storage::testing::TestDatabase::Create();
  if (!created.ok()) GTEST_SKIP() << "no test database: " << created.error().message();
  auto db = std::move(*created);
  // The day buckets are cut in the connection's zone: the database's.
  ASSERT_TRUE(db->Exec("ALTER DATABASE " + db->name() + " SET timezone TO 'UTC'").ok());

  const Zone& zone = GetParam();
  const int port = FreePort();
  auto env = BaseEnv();  // TZ=UTC: the binary's own zone
  env["POSTGRES_CONNECTION_STRING"] = db->uri();
  std::vector<std::string> args = {"-address",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-summary-update-interval",
                                   "1s",
                                   "-costs",
                                   "1=1,2=2",
                                   "-entitlement-start",
                                   "2023-03-01T00:00:00Z",
                                   "-entitlement-end",
                                   "2023-03-31T23:59:59Z",
                                   "-entitled",
                                   "100"};
  // A token made by the binary itself; its line is the whole token file.
  TempDir dir("nalu-browser-tokens");
  std::string token, credentials;
  if (zone.token) {
    int made = -1;
    std::istringstream out(RunCommand(
        std::string(NALU_SERVER_BINARY) + " -new-token finance -rights read 2>/dev/null", &made));
    ASSERT_EQ(made, 0);
    std::string line;
    std::getline(out, token);
    std::getline(out, line);
    args.insert(args.end(), {"-access-tokens", dir.Write("tokens", line + "\n")});
    credentials = "-H 'Authorization: Bearer " + token + "'";
  }
  ServerProcess server(NALU_SERVER_BINARY, args, env);
  ASSERT_TRUE(server.WaitForPort(port, 60s)) << server.Stderr();
  // The schema exists once the binary listens (it migrates first).
  ASSERT_TRUE(db->Exec(kPings).ok());

  std::string day;
  for (auto end = Clock::now() + 30s; Clock::now() < end && day != kDaySummary;) {
    std::this_thread::sleep_for(100ms);
    day = Get(port, "/usage/summary/day", credentials);
  }
  ASSERT_EQ(day, kDaySummary) << server.Stderr();

  const std::string screenshot =
      std::string(NALU_BROWSER_OUTPUT_DIR) + "/ui-page-seeded-" + zone.name + ".png";
  int status = -1;
  const std::string out = RunCommand(
      std::string("TZ=") + zone.tz + " " + NALU_NODE_EXECUTABLE + " " + NALU_UI_PAGE_TEST +
          " --url http://127.0.0.1:" + std::to_string(port) +
          "/ui/ --expect-daily 5,0,7 --expect-sum 5,5,12 --expect-labels " + zone.labels +
          " --screenshot " + screenshot + (zone.token ? " --basic-token " + token : "") + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ok - daily series\n"), std::string::npos) << out;
  if (zone.token) {
    EXPECT_NE(out.find("ok - without credentials the page answers 401 offering Basic\n"),
              std::string::npos)
        << out;
  }

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0);
  std::vector<std::string> errors = UnexpectedErrorLines(server.Stderr());
  // The visits without credentials (the harness's check, the browser's
  // first request before it answers the challenge) are refused and logged.
  std::erase_if(errors, [&](const std::string& line) {
    return zone.token && line.find("msg=\"missing access token (GET /") != std::string::npos;
  });
  EXPECT_TRUE(errors.empty()) << server.Stderr();
}

// Midnight UTC falls on the day before west of UTC, on the day east of it.
INSTANTIATE_TEST_SUITE_P(
    Zones, SeededPageTest,
    ::testing::Values(Zone{"west", "America/New_York", "19.3.2023,20.3.2023,21.3.2023"},
                      Zone{"east", "Europe/Berlin", "20.3.2023,21.3.2023,22.3.2023"},
                      Zone{"basic", "UTC", "20.3.2023,21.3.2023,22.3.2023", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nalu::testing
