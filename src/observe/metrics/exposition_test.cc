/*
 * Tests number formatting and header negotiation with tables, then compares whole expositions
 * built from a small live registry. The fixture fills one counter, one gauge and one histogram,
 * and each test encodes what the registry gathers, so family code, gathering and encoding are
 * covered together. The OpenMetrics output also goes through the project's own checker, and the
 * text output through promtool where it is installed.
 */
#include "observe/metrics/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "observe/metrics/family.h"
#include "observe/metrics/registry.h"
#include "observe/testing/metrics_testing.h"

namespace nalu::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(FormatFloatTest, ShortestTextWithGoStyleExponents) {
  struct Case {
    double v;
    const char* text;
    const char* openmetrics;
  };
  // The values sit on both sides of the notation limits: 0.0001 against 0.00001, and 123456
  // against 1e6. The largest uint64_t rounds up to 2^64 as a double, hence the digits ending in
  // 552e+19.
  const Case cases[] = {
      {0, "0", "0.0"},
      {1, "1", "1.0"},
      {-1, "-1", "-1.0"},
      {0.001, "0.001", "0.001"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {2.5, "2.5", "2.5"},
      {1024, "1024", "1024.0"},
      {100000, "100000", "100000.0"},
      {123456, "123456", "123456.0"},
      {1e6, "1e+06", "1e+06"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {1073741824, "1.073741824e+09", "1.073741824e+09"},
      {double(std::numeric_limits<uint64_t>::max()), "1.8446744073709552e+19",
       "1.8446744073709552e+19"},
      {1e-300, "1e-300", "1e-300"},
      {-0.5, "-0.5", "-0.5"},
      {INFINITY, "+Inf", "+Inf"},
      {-INFINITY, "-Inf", "-Inf"},
      {NAN, "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.text) << c.v;
    EXPECT_EQ(FormatOpenMetricsFloat(c.v), c.openmetrics) << c.v;
    // Infinities are left out, and NaN must be, since it never equals itself.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.v);  // round trip
    }
  }
}

TEST(NegotiateTest, PicksFormatFromAcceptAndGzipFromAcceptEncoding) {
  struct Case {
    const char* accept;
    ExpositionFormat want;
  };
  // Covers the default, header order, q order, mixed case, a quoted version, an unknown version
  // and q=0. In the long header the first entry wins with its implied q of 1.
  const Case cases[] = {
      {"", ExpositionFormat::kText},
      {"*/*", ExpositionFormat::kText},
      {"text/plain", ExpositionFormat::kText},
      {"application/openmetrics-text", ExpositionFormat::kOpenMetrics},
      // What a Prometheus server sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::kOpenMetrics},
      {"text/plain;version=0.0.4;q=0.9, application/openmetrics-text;q=0.5",
       ExpositionFormat::kText},
      {"text/plain;q=0.2, Application/OpenMetrics-Text; version=\"1.0.0\"; q=0.8",
       ExpositionFormat::kOpenMetrics},
      {"application/openmetrics-text;version=2.0.0", ExpositionFormat::kText},
      {"application/openmetrics-text;q=0", ExpositionFormat::kText},
  };
  for (const Case& c : cases) EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;

  EXPECT_EQ(ContentType(ExpositionFormat::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(ExpositionFormat::kOpenMetrics),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");

  // Spaces, position in the list and a q parameter must not hide gzip.
  for (const char* yes : {"gzip", "deflate, gzip", "br,gzip;q=0.5", " gzip "})
    EXPECT_TRUE(AcceptsGzip(yes)) << yes;
  // "x-gzip" guards against a plain substring search.
  for (const char* no : {"", "deflate", "identity", "x-gzip"}) EXPECT_FALSE(AcceptsGzip(no)) << no;
}

// A small registry with every kind of metric and labels that need escaping.
class ExpositionTest : public ::testing::Test {
 protected:
  // Registers the families before filling them; the values set afterwards show up because
  // gathering reads the live children.
  void SetUp() override {
    requests_ = NewCounterVec("req_total", "Requests served.", {"path"});
    // Help with a backslash and a line feed, to exercise the escaping. With no label names the
    // family has its single child from construction.
    temp_ = NewGaugeVec("temp", "Help with \\ and\nnewline.", {});
    latency_ = NewHistogramVec("lat_seconds", "Latency.", {"op"}, {0.5, 1});
    // The three vectors have different types, so they are converted to Collector pointers to share
    // one list.
    for (std::shared_ptr<Collector> c :
         {std::shared_ptr<Collector>(requests_), std::shared_ptr<Collector>(temp_),
          std::shared_ptr<Collector>(latency_)})
      ASSERT_TRUE(reg_.Register(c).ok());
    // The label value holds a quote, a backslash and a line feed, the three characters that need
    // escaping.
    requests_->WithLabelValues({"a\"b\\c\nd"}).Add(3);
    temp_->WithLabelValues({}).Set(-2.5);
    Histogram& h = latency_->WithLabelValues({"save"});
    // One value for each range: up to 0.5, up to 1, and above the last bound.
    h.Observe(0.25);
    h.Observe(0.75);
    h.Observe(2);
  }
  // Gathers anew on each call, so observations a test adds beforehand are included.
  std::string Encoded(ExpositionFormat f) {
    std::string out;
    Encode(f, testing::MustGather(reg_), out);
    return out;
  }

  Registry reg_;
  std::shared_ptr<CounterVec> requests_;
  std::shared_ptr<GaugeVec> temp_;
  std::shared_ptr<HistogramVec> latency_;
};

// Compares the full output, so the order counts too: families come out by name, not in the order
// of registration. Buckets are cumulative, giving 1, 2, 3, and the sum is 0.25 + 0.75 + 2 = 3.
TEST_F(ExpositionTest, TextFormat) {
  EXPECT_EQ(Encoded(ExpositionFormat::kText),
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{op=\"save\",le=\"0.5\"} 1\n"
            "lat_seconds_bucket{op=\"save\",le=\"1\"} 2\n"
            "lat_seconds_bucket{op=\"save\",le=\"+Inf\"} 3\n"
            "lat_seconds_sum{op=\"save\"} 3\n"
            "lat_seconds_count{op=\"save\"} 3\n"
            "# HELP req_total Requests served.\n"
            "# TYPE req_total counter\n"
            "req_total{path=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP temp Help with \\\\ and\\nnewline.\n"
            "# TYPE temp gauge\n"
            "temp -2.5\n");
}

TEST_F(ExpositionTest, OpenMetricsFormatWithExemplars) {
  // A fourth observation, in the 0.5 bucket, which raises every cumulative count by one and the
  // sum to 3.4.
  latency_->WithLabelValues({"save"}).ObserveWithExemplar(
      0.4, {{"trace_id", "4bf92f3577b34da6a3ce929d0e0e4736"}});
  std::string text = Encoded(ExpositionFormat::kOpenMetrics);
  EXPECT_THAT(testing::CheckOpenMetrics(text), IsEmpty()) << text;
  // Counters lose "_total" in the family name and keep it on the sample.
  EXPECT_THAT(text, HasSubstr("# HELP req Requests served.\n# TYPE req counter\n"
                              "req_total{path=\"a\\\"b\\\\c\\nd\"} 3.0\n"));
  EXPECT_THAT(text, HasSubstr("# HELP temp Help with \\\\ and\\nnewline.\n"));
  // The exemplar's time is taken when the test runs, so a pattern matches it. The count of 2
  // covers 0.25 and 0.4.
  EXPECT_THAT(text,
              ::testing::ContainsRegex("lat_seconds_bucket\\{op=\"save\",le=\"0\\.5\"\\} 2 # "
                                       "\\{trace_id=\"4bf92f3577b34da6a3ce929d0e0e4736\"\\} 0\\.4 "
                                       "1\\.[0-9]+e\\+09\n"));
  // These buckets must end right after the count: the exemplar belongs to the bucket the value
  // fell in, not to the wider ones above it.
  EXPECT_THAT(text, HasSubstr("lat_seconds_bucket{op=\"save\",le=\"1.0\"} 3\n"
                              "lat_seconds_bucket{op=\"save\",le=\"+Inf\"} 4\n"
                              "lat_seconds_sum{op=\"save\"} 3.4\n"
                              "lat_seconds_count{op=\"save\"} 4\n"));
  // Checks that the end marker directly follows the last family.
  EXPECT_TRUE(text.ends_with("temp -2.5\n# EOF\n"));
}

TEST_F(ExpositionTest, TextFormatPassesPromtool) {
  std::string out;
  int rc = testing::PromtoolCheck(Encoded(ExpositionFormat::kText), out);
  // -1 means that the tool could not be found, so the test is skipped and not failed.
  if (rc == -1) GTEST_SKIP() << "promtool not installed";
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace nalu::metrics
