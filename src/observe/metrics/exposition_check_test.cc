// Tests showing that the OpenMetrics checker rejects the faults it is meant
// to catch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observe/testing/metrics_testing.h"

namespace nalu::metrics::testing {

namespace {

// Starts from one valid exposition and damages it in one place per case. The undamaged text must
// pass first, or a rejection further down would prove nothing.
TEST(CheckOpenMetricsTest, AcceptsWellFormedAndRejectsEachFault) {
  const std::string good =
      "# HELP req Requests.\n# TYPE req counter\nreq_total{code=\"200\"} 3.0 # {trace_id=\"ab\"} "
      "1.0 1.7e+09\n# TYPE lat histogram\nlat_bucket{le=\"0.5\"} 1\nlat_bucket{le=\"+Inf\"} 2\n"
      "lat_sum 3.5\nlat_count 2\n# EOF\n";
  EXPECT_THAT(CheckOpenMetrics(good), ::testing::IsEmpty());

  struct Case {
    const char* what;
    std::string from, to;
  };
  // Each `from` must occur in `good`. Turning the first bound into +Inf leaves two equal bounds,
  // and the last case reopens req after lat has begun.
  const Case cases[] = {
      {"missing EOF", "# EOF\n", ""},
      {"counter sample without _total", "req_total{", "req{"},
      {"exemplar on a sum", "lat_sum 3.5", "lat_sum 3.5 # {trace_id=\"ab\"} 1.0"},
      {"count differs from +Inf", "lat_count 2", "lat_count 3"},
      {"le not increasing", "le=\"0.5\"", "le=\"+Inf\""},
      {"bad label escape", "code=\"200\"", "code=\"2\\x\""},
      {"sample before TYPE", "# TYPE req counter\n", ""},
      {"family split", "# EOF\n", "# TYPE req counter\nreq_total 1.0\n# EOF\n"},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    // Replaces the first occurrence only; a `from` that is not found would make replace throw.
    bad.replace(bad.find(c.from), c.from.size(), c.to);
    EXPECT_THAT(CheckOpenMetrics(bad), ::testing::Not(::testing::IsEmpty())) << c.what;
  }
}

}  // namespace
}  // namespace nalu::metrics::testing
