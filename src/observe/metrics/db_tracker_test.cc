/*
 * Checks which spans yield a trace-ID exemplar, then follows timed calls through a tracker into a
 * gathered registry. The second test looks at the family's name and help, the sum in seconds, the
 * sanitized event label and where the exemplar lands, and ends by registering the same family
 * twice.
 */
#include "observe/metrics/db_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observe/metrics/exemplars.h"
#include "observe/testing/metrics_testing.h"

namespace nalu::metrics {
namespace {

// Sets just the first byte of each id, so passing 0 leaves that id all zero and thus absent.
SpanContext Span(uint8_t trace, uint8_t span, uint8_t flags) {
  SpanContext sc;
  sc.trace_id[0] = trace;
  sc.span_id[0] = span;
  sc.trace_flags = flags;
  return sc;
}

TEST(ExemplarTest, OnlyASampledSpanWithBothIdsQualifies) {
  struct Case {
    SpanContext sc;
    bool active;
  };
  // Each negative case breaks one condition, except the last, which breaks them all. Flags of 3
  // still count as sampled, so the other flag bits must not matter.
  const Case cases[] = {
      {Span(0xab, 1, 1), true},  {Span(0, 1, 1), false},   {Span(0xab, 0, 1), false},
      {Span(0xab, 1, 0), false}, {Span(0xab, 1, 3), true}, {SpanContext{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(traceSpanContextActive(c.sc), c.active) << c.sc.TraceIDHex();
    auto labels = traceLabelContext(Context::Background().WithSpan(c.sc));
    EXPECT_EQ(labels.has_value(), c.active);
    if (labels) {
      EXPECT_EQ(*labels, (Labels{{"trace_id", c.sc.TraceIDHex()}}));
    }
  }
}

TEST(DBTrackerTest, ObservesSecondsUnderSanitizedEventWithExemplarWhenSampled) {
  Registry reg;
  auto tracker = NewDBTracker(reg);
  ASSERT_TRUE(tracker.ok());
  TraceObserver& obs = **tracker;
  obs.ObserveDBTiming(Context::Background(), "CountActiveSessions",
                      std::chrono::nanoseconds(1'500'000'000));
  // Same event with ids but flags 0: it is counted, yet must leave no exemplar.
  obs.ObserveDBTiming(Context::Background().WithSpan(Span(0xab, 1, 0)), "CountActiveSessions",
                      std::chrono::microseconds(20));
  obs.ObserveDBTiming(Context::Background().WithSpan(Span(0xab, 1, 1)), "GetUsageSummary",
                      std::chrono::milliseconds(3));

  auto fams = testing::MustGather(reg);
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].name, "naluvex_db_duration_seconds");
  EXPECT_EQ(fams[0].help, "Database call latency.");
  const Metric* count =
      testing::FindMetric(fams, fams[0].name, {{"event", "count_active_sessions"}});
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->sample_count, 2u);
  // 1.5 s plus 20 microseconds, which shows that both units were converted to seconds.
  EXPECT_DOUBLE_EQ(count->sample_sum, 1.50002);
  EXPECT_EQ(count->buckets.size(), 15u);
  for (const Bucket& b : count->buckets) EXPECT_FALSE(b.exemplar) << b.upper_bound;

  const Metric* get = testing::FindMetric(fams, fams[0].name, {{"event", "get_usage_summary"}});
  ASSERT_NE(get, nullptr);
  // 0.003 lands in the bucket bounded by 0.004815.
  ASSERT_TRUE(get->buckets[2].exemplar);
  // The first byte 0xab prints as "ab" and the other 15 zero bytes as 30 zeros.
  EXPECT_EQ(get->buckets[2].exemplar->labels,
            (Labels{{"trace_id", "ab000000000000000000000000000000"}}));
  EXPECT_DOUBLE_EQ(get->buckets[2].exemplar->value, 0.003);

  // The first tracker's family still holds the name in this registry, so the second call must fail
  // and name it.
  auto again = NewDBTracker(reg);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), ::testing::HasSubstr("naluvex_db_duration_seconds"));
}

}  // namespace
}  // namespace nalu::metrics
