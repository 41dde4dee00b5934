// Recording, listing and exporting pings with the running binary against a
// real PostgreSQL, checked with the tools a user has: curl, unzip and
// Python's zipfile. One case runs the service east of UTC, where every time
// in the CSV files carries the zone's offset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "storage/testing/test_database.h"
#include "support/server_process.h"

namespace nalu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Reports as an application instance sends them: a top-bit mask, stats
// null, stats that need CSV quoting, one without features or stats (not
// stored), and one outside the listed range.
constexpr const char* kPings = R"([
 {"clusterId":"c1","appInstanceId":"a1","sessionId":"s1","component":"viewer",
  "time":"2023-03-01T10:00:00Z","features":5,"stats":{"cpu":1,"note":"a,\"b\""}},
 {"clusterId":"c1","appInstanceId":"a2","sessionId":"s2","component":"viewer",
  "time":"2023-03-01T10:00:30.75Z","features":-9223372036854775808,"stats":null},
 {"clusterId":"c2","appInstanceId":"a3","sessionId":"s3","component":"editor",
  "time":"2023-03-01T10:01:00Z","features":0},
 {"clusterId":"c2","appInstanceId":"a4","sessionId":"s4","component":"editor",
  "time":"2023-03-01T10:01:00Z","Features":3},
 {"clusterId":"c2","appInstanceId":"a5","sessionId":"s5","component":"editor",
  "time":"2023-03-02T00:00:00Z","features":1}
])";

constexpr int64_t kFirst = 1677664800;  // 2023-03-01T10:00:00Z
constexpr int64_t kLast = kFirst + 60;  // 2023-03-01T10:01:00Z

class UsageDataTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto db = storage::testing::TestDatabase::Create();
    if (!db.ok()) GTEST_SKIP() << "no test database: " << db.error().message();
    db_ = std::move(*db);
    dir_ = RunCommand("mktemp -d /tmp/nalu-usage-data.XXXXXX");
    dir_.erase(dir_.find_last_not_of('\n') + 1);
    port_ = FreePort();
    auto env = BaseEnv();
    env["TZ"] = GetParam();
    env["POSTGRES_CONNECTION_STRING"] = db_->uri();
    server_ = std::make_unique<ServerProcess>(
        NALU_SERVER_BINARY,
        std::vector<std::string>{"-address", "127.0.0.1:" + std::to_string(port_),
                                 "-summary-update-interval", "1h"},
        env);
    ASSERT_TRUE(server_->WaitForPort(port_, 60s)) << server_->Stderr();
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s), 0);
    }
    if (!dir_.empty()) RunCommand("rm -rf " + dir_);
  }

  std::string Url(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(port_) + path + "'";
  }

  // curl's output for `args`, followed by "|" and the status.
  std::string Curl(const std::string& args) {
    return RunCommand("curl -s -w '|%{http_code}' " + args);
  }

  std::string Post(const std::string& body) {
    std::ofstream(dir_ + "/body.json") << body;
    return Curl("--data-binary @" + dir_ + "/body.json " + Url("/usage/features"));
  }

  // The time form of the CSV files in the zone of this case.
  std::string At(const char* utc, const char* tokyo) const {
    return std::string(GetParam()) == "UTC" ? utc : tokyo;
  }

  std::string Listing() const {
    return "cluster_id,app_instance_id,session_id,component,time,feature_mask,stats\n"
           "c1,a1,s1,viewer," +
           At("2023-03-01T10:00:00Z", "2023-03-01T19:00:00+09:00") +
           R"(,5,"{""cpu"": 1, ""note"": ""a,\""b\""""}")"
           "\n"
           "c1,a2,s2,viewer," +
           At("2023-03-01T10:00:30Z", "2023-03-01T19:00:30+09:00") +
           ",-9223372036854775808,{}\n"
           "c2,a4,s4,editor," +
           At("2023-03-01T10:01:00Z", "2023-03-01T19:01:00+09:00") + ",3,{}\n";
  }

  std::unique_ptr<storage::testing::TestDatabase> db_;
  std::unique_ptr<ServerProcess> server_;
  std::string dir_;
  int port_ = 0;
};

TEST_P(UsageDataTest, RecordThenList) {
  EXPECT_EQ(Post(kPings), "|200");
  auto rows = db_->Query("SELECT count(*) FROM nalu.session_features");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*(*rows)[0][0], "4");

  const std::string range = "?start=" + std::to_string(kFirst) + "&end=" + std::to_string(kLast);
  // Bounds are inclusive; the listing's order is the storage's (by instance).
  EXPECT_EQ(Curl(Url("/usage/features" + range)), Listing() + "|200");
  EXPECT_EQ(Curl(Url("/usage/features" + range + "&clusterId=")), Listing() + "|200");
  std::string c2 = Curl(Url("/usage/features" + range + "&clusterId=c2"));
  EXPECT_EQ(c2,
            "cluster_id,app_instance_id,session_id,component,time,feature_mask,stats\n"
            "c2,a4,s4,editor," +
                At("2023-03-01T10:01:00Z", "2023-03-01T19:01:00+09:00") + ",3,{}\n|200");
  // One second narrower on each side drops the first and last pings.
  std::string inner = Curl(Url("/usage/features?start=" + std::to_string(kFirst + 1) +
                               "&end=" + std::to_string(kLast - 1)));
  EXPECT_THAT(inner, HasSubstr("c1,a2,s2"));
  EXPECT_THAT(inner, ::testing::Not(HasSubstr("c1,a1,s1")));
  EXPECT_THAT(inner, ::testing::Not(HasSubstr("c2,a4,s4")));
  // Without parameters everything up to now is listed.
  EXPECT_THAT(Curl(Url("/usage/features")), HasSubstr("c2,a5,s5"));

  std::string headers = RunCommand("curl -s -o /dev/null -D - " + Url("/usage/features"));
  EXPECT_THAT(headers, HasSubstr("Content-Type: text/csv\r\n"));

  EXPECT_EQ(Curl(Url("/usage/features?start=20&end=10")), "end before start\n|400");
  EXPECT_THAT(Curl(Url("/usage/export?start=x")), StartsWith("failed to parse start as unix: "));
  // Nothing of a bad request is stored.
  EXPECT_EQ(Post(R"([{"features":"1"}])").substr(0, 36), "failed to parse feature usage data: ");
  EXPECT_EQ(*(*db_->Query("SELECT count(*) FROM nalu.session_features"))[0][0], "4");
}

TEST_P(UsageDataTest, ExportIsAStandardZipOfBothFiles) {
  EXPECT_EQ(Post(kPings), "|200");
  // One recorded use of a grant, inside the range.
  ASSERT_TRUE(db_->Exec("INSERT INTO nalu.checked_features (feature_name, license_id) "
                        "VALUES ('render', 1)")
                  .ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO nalu.grants (feature_id, cluster_id, service_id, "
                        "resource_id, checkout_time) SELECT id, 'c1', 'svc', '', to_timestamp(0) "
                        "FROM nalu.checked_features")
                  .ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO nalu.usages (grant_id, start_time, end_time, resource_id, "
                        "content_type, stats) SELECT id, to_timestamp(" +
                        std::to_string(kFirst) + "), to_timestamp(" + std::to_string(kLast) +
                        ".9), '00112233445566778899aabbccddeeff00112233', "
                        "'image', NULL FROM nalu.grants")
                  .ok());

  const std::string zip = dir_ + "/export.zip";
  const std::string range = "?start=" + std::to_string(kFirst) + "&end=" + std::to_string(kLast);
  std::string headers = RunCommand("curl -s -D - -o " + zip + " " + Url("/usage/export" + range));
  EXPECT_THAT(headers, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(headers, HasSubstr("Content-Type: application/zip\r\n"));
  EXPECT_THAT(headers,
              HasSubstr("Content-Disposition: attachment; filename=\"nalu-usage-export.zip\"\r\n"));

  int code = -1;
  std::string tested = RunCommand("unzip -t " + zip + " 2>&1", &code);
  EXPECT_EQ(code, 0) << tested;
  EXPECT_THAT(tested, HasSubstr("No errors detected"));
  EXPECT_EQ(RunCommand("unzip -p " + zip + " feature_usage.csv"), Listing());
  EXPECT_EQ(RunCommand("unzip -p " + zip + " license_usage.csv"),
            "grant_id,feature_name,cluster_id,resource_id,service_id,content_type,start_time,"
            "end_time,stats\n"
            "1,render,c1,00112233445566778899aabbccddeeff00112233,svc,image," +
                At("2023-03-01T10:00:00Z", "2023-03-01T19:00:00+09:00") + "," +
                At("2023-03-01T10:01:00Z", "2023-03-01T19:01:00+09:00") + ",{}\n");

  // Python's reader: the entries in order, Deflate, their comments, no
  // archive comment, CRCs that match.
  std::string py = RunCommand(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(z.testzip(), repr(z.comment))\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, i.comment.decode())\n' " +
          zip + " 2>&1",
      &code);
  EXPECT_EQ(code, 0) << py;
  EXPECT_THAT(py, MatchesRegex("None b''\n"
                               "feature_usage.csv 8 Generated by [^\n]+-[^\n]+\n"
                               "license_usage.csv 8 Generated by [^\n]+-[^\n]+\n"));

  // The web page's link: no parameters at all.
  EXPECT_THAT(Curl("-o /dev/null " + Url("/usage/export")), ::testing::EndsWith("|200"));
}

INSTANTIATE_TEST_SUITE_P(Zones, UsageDataTest, ::testing::Values("UTC", "Asia/Tokyo"),
                         [](const auto& info) {
                           return std::string(info.param) == "UTC" ? "Utc" : "EastOfUtc";
                         });

// Times at the ends of the four-digit years, sent and listed in zones of
// fixed offsets east and west of UTC. The first ping lies in year 0 in UTC
// and the last in year 10000; bounds before year 1 and after 9999 list them.
class EdgeTimesTest : public UsageDataTest {};

TEST_P(EdgeTimesTest, FirstAndLastYearsAreStoredAndListed) {
  EXPECT_EQ(Post(R"([
 {"clusterId":"e","appInstanceId":"a","sessionId":"s","component":"c",
  "time":"0001-01-01T00:30:00+01:00","features":1},
 {"clusterId":"e","appInstanceId":"b","sessionId":"s","component":"c",
  "time":"0001-01-01T00:00:00-01:00","features":1},
 {"clusterId":"e","appInstanceId":"c","sessionId":"s","component":"c",
  "time":"9999-12-31T23:30:00+01:00","features":1},
 {"clusterId":"e","appInstanceId":"d","sessionId":"s","component":"c",
  "time":"9999-12-31T23:30:00-01:00","features":1}
])"),
            "|200");
  const bool east = std::string(GetParam()) == "<+01>-1";
  const std::string want =
      std::string("cluster_id,app_instance_id,session_id,component,time,feature_mask,stats\n") +
      (east ? "e,a,s,c,0001-01-01T00:30:00+01:00,1,{}\n"
              "e,b,s,c,0001-01-01T02:00:00+01:00,1,{}\n"
              "e,c,s,c,9999-12-31T23:30:00+01:00,1,{}\n"
              "e,d,s,c,10000-01-01T01:30:00+01:00,1,{}\n"
            : "e,a,s,c,0000-12-31T22:30:00-01:00,1,{}\n"
              "e,b,s,c,0001-01-01T00:00:00-01:00,1,{}\n"
              "e,c,s,c,9999-12-31T21:30:00-01:00,1,{}\n"
              "e,d,s,c,9999-12-31T23:30:00-01:00,1,{}\n");
  EXPECT_EQ(Curl(Url("/usage/features?start=-100000000000&end=300000000000")), want + "|200");
  // Bounds far beyond what the database holds select the same rows.
  EXPECT_EQ(Curl(Url("/usage/features?start=-9223372036854775808&end=9223372036854775807")),
            want + "|200");
  // Year 0 in UTC up to the first second of year 1: only the first ping.
  EXPECT_EQ(Curl(Url("/usage/features?start=-62135600000&end=-62135596800")),
            std::string("cluster_id,app_instance_id,session_id,component,time,feature_mask,"
                        "stats\n") +
                (east ? "e,a,s,c,0001-01-01T00:30:00+01:00,1,{}\n"
                      : "e,a,s,c,0000-12-31T22:30:00-01:00,1,{}\n") +
                "|200");
}

INSTANTIATE_TEST_SUITE_P(Zones, EdgeTimesTest, ::testing::Values("<+01>-1", "<-01>1"),
                         [](const auto& info) {
                           return std::string(info.param) == "<+01>-1" ? "EastOfUtc" : "WestOfUtc";
                         });

}  // namespace
}  // namespace nalu::testing
