/*
 * Tests the list decoder, the stepwise reader and the JSON output of feature reports. The first
 * group decodes whole bodies in one call and checks field values, relevance, the extent of the
 * first JSON value and exact error texts. The output test compares complete lines, final newline
 * included. The reader tests then walk lists with different step limits and compare the outcome
 * with fixed expectations and, for errors, with the one-call decoder.
 */
#include "records/feature_report.h"

#include <gtest/gtest.h>

#include "records/json_output.h"

namespace nalu::records {
namespace {

// One full object, a null and an empty object cover the three ways an element can give a report.
// The unknown key holds nested values to show that they are skipped as a whole.
TEST(FeatureReportTest, DecodesAllFields) {
  const char* body = R"([{
      "clusterId": "c1", "time": "2023-03-01T10:00:00.25Z", "component": "viewer",
      "appInstanceId": "app-1", "sessionId": "s\u00e9", "features": 524288,
      "stats": { "open" : [1, 2],  "x": "a  b" }, "unknown": {"deep": [null]}
    }, null, {}])";
  auto r = DecodeFeatureReports(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Stops the test here if the count is off, since the lines below index elements 0 to 2.
  ASSERT_EQ(r->size(), 3u);
  const FeatureReport& a = (*r)[0];
  EXPECT_EQ(a.ClusterID, "c1");
  // The fraction .25 becomes 250000000 nanoseconds.
  EXPECT_EQ(a.Time, nalu::Time::FromUnix(1677664800, 250000000));
  EXPECT_EQ(a.Component, "viewer");
  EXPECT_EQ(a.AppInstanceID, "app-1");
  // The escape for U+00E9 must arrive as its two UTF-8 bytes.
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
  // Relevance needs a feature value above zero or some stats text. So -5 and the smallest 64-bit
  // integer are not relevant although they decode, while `{}` and an explicit null in stats are.
  // The rows with a space after the value show that the stats text ends with its last own
  // character.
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

// Decoding stops at the end of the first value, so what follows may be another value or no JSON at
// all. A null body counts as an empty list and not as an error.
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
  // The rows go from the outside in: missing or cut bodies, the wrong kind of list, the wrong kind
  // of element, then bad fields. In `[{}, null, []]` the failing element has index 2, so the two
  // empty ones before it were counted. 9223372036854775808 is one above the largest 64-bit
  // integer. `SESSIONID` is reported under its usual spelling, and a bare date of ten characters
  // fails at offset 10, where the T should stand.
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

// The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, the bytes ef bf bd, and the rest of the
// text is kept instead of the report being refused.
TEST(FeatureReportTest, InvalidUTF8BecomesReplacementCharacter) {
  auto r = DecodeFeatureReports("[{\"clusterId\":\"a\xff\",\"features\":1}]");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].ClusterID, "a\xef\xbf\xbd");
}

TEST(FeatureReportTest, DeepStatsWithinTheNestingLimit) {
  // With the list and the report object around them, the 5000 arrays make 5002 levels. The text
  // must come back unchanged.
  std::string stats = std::string(5000, '[') + std::string(5000, ']');
  auto r = DecodeFeatureReports(R"([{"stats":)" + stats + "}]");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].Stats, stats);
}

TEST(FeatureReportTest, JSONOutput) {
  FeatureReport r;
  r.ClusterID = "c<1>";
  // 10:00 UTC shown at an offset of 3600 seconds is 11:00 with the suffix +01:00.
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

// Stepping through a list keeps exactly the relevant reports, in order,
// whatever the step sizes, and reads every element.
TEST(FeatureReportReaderTest, StepsKeepTheRelevantReportsInOrder) {
  // Eight elements, three of them relevant: a and c by their features, b only because its stats
  // are an explicit null. `{ }` with a space is there because it differs from the text `{}` that
  // the reader skips unparsed.
  const std::string body = R"( [ {"features":1,"sessionId":"a"}, {}, null ,{"features":0},)"
                           R"({"stats":null,"sessionId":"b"},{ },{"features":-1},)"
                           R"({"features":4,"sessionId":"c"} ] trailing)";
  struct Case {
    size_t elements;
    size_t bytes;
  };
  // Limits of one byte, 40 and 64 bytes fall inside elements. An element begun before the limit is
  // read to its end, so no report may be split or lost.
  const Case cases[] = {{1, SIZE_MAX},  {2, SIZE_MAX}, {SIZE_MAX, 1},
                        {SIZE_MAX, 40}, {3, 64},       {SIZE_MAX, SIZE_MAX}};
  for (const Case& c : cases) {
    // A new reader for each case starts at the first element again; the body is declared outside
    // the loop and outlives them all.
    FeatureReportReader reader(body, FeatureReportReader::Keep::kRelevant);
    std::vector<FeatureReport> kept;
    int steps = 0;
    while (true) {
      auto done = reader.Next(c.elements, c.bytes, kept);
      ASSERT_TRUE(done.ok()) << done.error().message();
      ++steps;
      // Ends the test if a step stops making progress, which would otherwise loop forever.
      ASSERT_LT(steps, 100);
      if (*done) break;
    }
    std::vector<std::string> sessions;
    for (const auto& r : kept) sessions.push_back(r.SessionID);
    EXPECT_EQ(sessions, (std::vector<std::string>{"a", "b", "c"}))
        << "elements " << c.elements << " bytes " << c.bytes;
    // Dropped elements count too, so this is 8 and not the number kept.
    EXPECT_EQ(reader.elements(), 8u);
    if (c.elements == 1) {
      // The step that reads the last element already reports the end, so no ninth call is needed.
      EXPECT_EQ(steps, 8);
    }
  }
}

// The body is checked whole before any element is decoded: a syntax error
// at the end fails the first step with nothing kept; a type error in a
// later element fails the step that reaches it, with the element's index,
// and every later call repeats it.
TEST(FeatureReportReaderTest, ErrorsAsTheWholeDecoderGivesThem) {
  struct Case {
    std::string body;
    std::string error;
    size_t kept_before_error;
  };
  // In the second row the objects take offsets 1 to 14 and 16 to 29, and the space is at 30, which
  // puts the stray x at 31. The two rows with a type error keep what came before it: two reports
  // when the third is bad, one when the second is.
  const Case cases[] = {
      {R"([{"features":1},{"features":2},{"features":3})", "unexpected EOF", 0},
      {R"([{"features":1},{"features":2} x])",
       "invalid character 'x' at offset 31 after array element", 0},
      {R"([{"features":1},{"features":2},{"features":"3"}])",
       R"(feature report 2: field "features": expected a 64-bit integer, got a string)", 2},
      {R"([{"features":1},7])", "feature report 1: expected an object, got a number", 1},
      {R"({"features":1})", "expected an array of feature reports, got an object", 0},
      {"", "EOF", 0},
  };
  for (const Case& c : cases) {
    auto whole = DecodeFeatureReports(c.body);
    ASSERT_FALSE(whole.ok()) << c.body;
    EXPECT_EQ(whole.error().message(), c.error) << c.body;

    FeatureReportReader reader(c.body, FeatureReportReader::Keep::kRelevant);
    std::vector<FeatureReport> kept;
    // Only a start value: the loop body runs before the condition looks at it.
    Result<bool> done = false;
    do {
      // Steps of one element, so that the reports before the bad one are delivered by calls that
      // succeed.
      done = reader.Next(1, SIZE_MAX, kept);
    } while (done.ok() && !*done);
    ASSERT_FALSE(done.ok()) << c.body;
    EXPECT_EQ(done.error().message(), c.error) << c.body;
    EXPECT_EQ(kept.size(), c.kept_before_error) << c.body;
    // The reader is asked once more after failing, and must repeat the message rather than go on
    // with the next element.
    auto again = reader.Next(1, SIZE_MAX, kept);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), c.error);
  }
}

// null, an empty list and a list of empty reports keep nothing.
TEST(FeatureReportReaderTest, EmptyListsKeepNothing) {
  std::string many = "[";
  // A comma goes before each object but the first, giving 10000 elements and no trailing comma.
  for (int i = 0; i < 10000; ++i) many += i ? ",{}" : "{}";
  many += "]";
  for (const std::string& body : {std::string("null"), std::string("[]"), many}) {
    FeatureReportReader reader(body, FeatureReportReader::Keep::kRelevant);
    std::vector<FeatureReport> kept;
    auto done = reader.Next(SIZE_MAX, SIZE_MAX, kept);
    ASSERT_TRUE(done.ok()) << done.error().message();
    // One call without limits must reach the end, even where there is no element to read.
    EXPECT_TRUE(*done);
    EXPECT_TRUE(kept.empty());
  }
}

}  // namespace
}  // namespace nalu::records
