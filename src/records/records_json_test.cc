// JSON output of the summary, report, grant-usage and session records.
#include <gtest/gtest.h>

#include "records/active_session_entry.h"
#include "records/json_output.h"
#include "records/license_usage_report.h"
#include "records/report.h"
#include "records/summary.h"

namespace nalu::records {
namespace {

TEST(RecordsJSONTest, Summary) {
  Summary s;
  // Unset times print as the first instant of year 1, and "instances" is left out while the list
  // is empty.
  EXPECT_EQ(MarshalJSONLine(s),
            R"({"start":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z","entitled":0,)"
            R"("used":0,"numCurrentUsers":0})"
            "\n");
  s.Start = nalu::Time::FromUnix(1672531200);
  // The half second must print as .5, without trailing zeros.
  s.End = nalu::Time::FromUnix(1704067199, 500000000);
  // The largest 64-bit unsigned value must keep all its digits, which a detour through a signed
  // integer or a double would lose.
  s.Entitled = 18446744073709551615u;
  s.Used = 12;
  s.NumCurrentUsers = 2;
  // The instants are midnight UTC; moved 3600 seconds east they must print as 01:00 with the
  // offset +01:00.
  s.Instances = {{nalu::Time::FromUnix(1677628800).In(3600, "CET"), 5},
                 {nalu::Time::FromUnix(1677715200).In(3600, "CET"), 7}};
  EXPECT_EQ(MarshalJSONLine(s),
            R"({"start":"2023-01-01T00:00:00Z","end":"2023-12-31T23:59:59.5Z",)"
            R"("entitled":18446744073709551615,"used":12,"numCurrentUsers":2,"instances":[)"
            R"({"date":"2023-03-01T01:00:00+01:00","count":5},)"
            R"({"date":"2023-03-02T01:00:00+01:00","count":7}]})"
            "\n");
}

TEST(RecordsJSONTest, Report) {
  // A report without features writes null for the list, not [].
  EXPECT_EQ(MarshalJSONLine(Report()), "{\"NumCheckedFeatures\":0,\"Features\":null}\n");
  Report r{2, {{"a&b", 3, 2, 1}, {"z", -1, 0, 9}}};
  EXPECT_EQ(MarshalJSONLine(r),
            R"({"NumCheckedFeatures":2,"Features":[)"
            R"({"Feature":"a\u0026b","NumCheckouts":3,"NumCheckins":2,"NumUsages":1},)"
            R"({"Feature":"z","NumCheckouts":-1,"NumCheckins":0,"NumUsages":9}]})"
            "\n");
}

TEST(RecordsJSONTest, LicenseUsageReportAndSessions) {
  LicenseUsageReport u;
  u.GrantID = 42;
  u.Feature = "f";
  u.ClusterID = "c";
  // Dereferenced without a check, so the text must be a valid identifier of 40 hexadecimal digits.
  u.ResourceID = *IDFromHexString("0123456789abcdef0123456789abcdef01234567");
  u.ContentType = "ct";
  u.ServiceID = "svc";
  u.Start = nalu::Time::FromUnix(0);
  // Ten nanoseconds need eight decimals, .00000001, as the final zero is dropped.
  u.End = nalu::Time::FromUnix(1, 10);
  // Stats is raw JSON, so this must appear as a bare null and not as a quoted string.
  u.Stats = "null";
  EXPECT_EQ(MarshalJSONLine(u),
            R"({"grantId":42,"feature":"f","clusterId":"c",)"
            R"("resourceId":"0123456789abcdef0123456789abcdef01234567","contentType":"ct",)"
            R"("serviceId":"svc","start":"1970-01-01T00:00:00Z",)"
            R"("end":"1970-01-01T00:00:01.00000001Z","stats":null})"
            "\n");

  std::vector<ActiveSessionEntry> list{{3, nalu::Time::FromUnix(60)}, {0, nalu::Time()}};
  JsonWriter w;
  // The flag is true, yet a filled list must still be written as an array.
  AppendJSONList(w, list, true);
  EXPECT_EQ(w.str(), R"([{"count":3,"time":"1970-01-01T00:01:00Z"},)"
                     R"({"count":0,"time":"0001-01-01T00:00:00Z"}])");
  // Separate writers keep the two outputs apart; the same empty list gives null or [] depending on
  // the flag alone.
  JsonWriter empty_null, empty_list;
  AppendJSONList(empty_null, std::vector<ActiveSessionEntry>{}, true);
  AppendJSONList(empty_list, std::vector<ActiveSessionEntry>{}, false);
  EXPECT_EQ(empty_null.str(), "null");
  EXPECT_EQ(empty_list.str(), "[]");
}

}  // namespace
}  // namespace nalu::records
