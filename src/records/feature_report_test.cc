#include "records/feature_report.h"

#include <gtest/gtest.h>

#include "records/json_output.h"

namespace nalu::records {
namespace {

TEST(FeatureReportTest, DecodesAllFields) {
  const char* body = R"([{
      "clusterId": "c1", "time": "2023-03-01T10:00:00.25Z", "component": "viewer",
      "appInstanceId": "app-1", "sessionId": "s\u00e9", "features": 524288,
      "stats": { "open" : [1, 2],  "x": "a  b" }, "unknown": {"deep": [null]}
    }, null, {}])";
  auto r = DecodeFeatureReports(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const FeatureReport& a = (*r)[0];
  EXPECT_EQ(a.ClusterID, "c1");
  EXPECT_EQ(a.Time, nalu::Time::FromUnix(1677664800, 250000000));
  EXPECT_EQ(a.Component, "viewer");
  EXPECT_EQ(a.AppInstanceID, "app-1");
  EXPECT_EQ(a.SessionID, "s\xc3\xa9");
  EXPECT_EQ(a.Features, Feature(524288));
  // Stats are kept byte for byte, inner white space included.
  EXPECT_EQ(a.Stats, R"({ "open" : [1, 2],  "x": "a  b" })");
  // null elements and empty objects give reports with every default.
  for (int i : {1, 2}) {
    EXPECT_EQ((*r)[i], FeatureReport());
    EXPECT_TRUE((*r)[i].Time.IsZero());
  }
}

TEST(FeatureReportTest, KeyCaseAndDuplicates) {
  auto r = DecodeFeatureReports(
      R"([{"CLUSTERID":"a","Features":1,"features":2,"APPINSTANCEID":"i","SessionId":"s",)"
      R"("STATS":7,"\u0074ime":"2023-01-01T00:00:00Z","ComPonent":"c"}])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const FeatureReport& a = (*r)[0];
  EXPECT_EQ(a.ClusterID, "a");
  EXPECT_EQ(a.Features, Feature(2)) << "the later duplicate wins";
  EXPECT_EQ(a.AppInstanceID, "i");
  EXPECT_EQ(a.SessionID, "s");
  EXPECT_EQ(a.Stats, "7");
  EXPECT_EQ(a.Component, "c");
  EXPECT_EQ(a.Time.ToUnix(), 1672531200);
}

TEST(FeatureReportTest, StatsAndNulls) {
  struct Case {
    const char* body;
    const char* stats;
    bool relevant;
  };
  const Case cases[] = {
      {R"([{"features":0}])", "", false},
      {R"([{"features":-5}])", "", false},
      {R"([{"features":0,"stats":{}}])", "{}", true},
      {R"([{"features":0,"stats":null}])", "null", true},
      {R"([{"features":0,"stats":"x" }])", R"("x")", true},
      {R"([{"features":0,"stats":-1.5e3 ,"a":1}])", "-1.5e3", true},
      {R"([{"features":1}])", "", true},
      {R"([{"features":-9223372036854775808}])", "", false},
      // null leaves a field as it is.
      {R"([{"features":null,"time":null,"clusterId":null}])", "", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeFeatureReports(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Stats, c.stats) << c.body;
    EXPECT_EQ((*r)[0].Relevant(), c.relevant) << c.body;
  }
}

TEST(FeatureReportTest, FirstValueOnly) {
  struct Case {
    const char* body;
    size_t n;
  };
  const Case cases[] = {
      {"[]", 0},
      {"null", 0},
      {"  null  trailing", 0},
      {R"([{"features":1}] {"not": "read"})", 1},
      {R"([{"features":1},{"features":2}]]]garbage{)", 2},
  };
  for (const auto& c : cases) {
    auto r = DecodeFeatureReports(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->size(), c.n) << c.body;
  }
}

TEST(FeatureReportTest, Errors) {
  struct Case {
    const char* body;
    const char* err;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"([{"features":1})", "unexpected EOF"},
      {R"([{"features":1},)", "unexpected EOF"},
      {"[x]", "invalid character 'x' at offset 1 looking for beginning of value"},
      {R"({"features":1})", "expected an array of feature reports, got an object"},
      {R"("x")", "expected an array of feature reports, got a string"},
      {"7", "expected an array of feature reports, got a number"},
      {"true", "expected an array of feature reports, got a boolean"},
      {"[1]", "feature report 0: expected an object, got a number"},
      {"[{}, null, []]", "feature report 2: expected an object, got an array"},
      {R"([{"features":"1"}])",
       R"(feature report 0: field "features": expected a 64-bit integer, got a string)"},
      {R"([{"features":1.0}])",
       R"(feature report 0: field "features": expected a 64-bit integer, got the number 1.0)"},
      {R"([{"features":1e3}])",
       R"(feature report 0: field "features": expected a 64-bit integer, got the number 1e3)"},
      {R"([{"features":9223372036854775808}])",
       R"(feature report 0: field "features": expected a 64-bit integer, got the number )"
       "9223372036854775808"},
      {R"([{"features":1}, {"features":true}])",
       R"(feature report 1: field "features": expected a 64-bit integer, got a boolean)"},
      {R"([{"clusterId":5}])",
       R"(feature report 0: field "clusterId": expected a string, got a number)"},
      {R"([{"SESSIONID":{}}])",
       R"(feature report 0: field "sessionId": expected a string, got an object)"},
      {R"([{"time":"2023-03-01"}])",
       R"(feature report 0: field "time": invalid RFC 3339 time "2023-03-01": expected "T" at )"
       "offset 10"},
      {R"([{"time":1677664800}])",
       R"(feature report 0: field "time": expected an RFC 3339 time string, got a number)"},
  };
  for (const auto& c : cases) {
    auto r = DecodeFeatureReports(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.err) << c.body;
  }
}

TEST(FeatureReportTest, InvalidUTF8BecomesReplacementCharacter) {
  auto r = DecodeFeatureReports("[{\"clusterId\":\"a\xff\",\"features\":1}]");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].ClusterID, "a\xef\xbf\xbd");
}

TEST(FeatureReportTest, DeepStatsWithinTheNestingLimit) {
  std::string stats = std::string(5000, '[') + std::string(5000, ']');
  auto r = DecodeFeatureReports(R"([{"stats":)" + stats + "}]");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].Stats, stats);
}

TEST(FeatureReportTest, JSONOutput) {
  FeatureReport r;
  r.ClusterID = "c<1>";
  r.Time = nalu::Time::FromUnix(1677664800).In(3600, "CET");
  r.Features = -1;
  r.Stats = R"({ "a" : [ 1 ] })";
  EXPECT_EQ(MarshalJSONLine(r),
            R"({"clusterId":"c\u003c1\u003e","time":"2023-03-01T11:00:00+01:00","component":"",)"
            R"("appInstanceId":"","sessionId":"","features":-1,"stats":{"a":[1]}})"
            "\n");
  // Unset time and empty stats.
  EXPECT_EQ(MarshalJSONLine(FeatureReport()),
            R"({"clusterId":"","time":"0001-01-01T00:00:00Z","component":"","appInstanceId":"",)"
            R"("sessionId":"","features":0,"stats":null})"
            "\n");
}

}  // namespace
}  // namespace nalu::records
