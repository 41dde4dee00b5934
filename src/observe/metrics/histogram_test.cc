/*
 * Pins the service bucket bounds to exact doubles and checks how observations, exemplars and
 * labelled children read back. The histogram tests feed one object directly and inspect what Write
 * produces, while the family tests reach their children through WithLabelValues. The last test
 * runs counters, histograms and a gauge from two threads and compares exact totals after both have
 * joined.
 */
#include "observe/metrics/histogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "observe/metrics/family.h"
#include "observe/metrics/service_registry.h"
#include "observe/testing/metrics_testing.h"

namespace nalu::metrics {
namespace {

// The bounds as the exponential-range formula yields them in doubles; the
// top ones are not the typed-in 60 and 2^30 but the formula's result.
TEST(BucketsTest, ServiceBucketSetsArePinned) {
  const std::vector<double> request_time = {0.001,
                                            0.0021943026009317605,
                                            0.0048149639044558889,
                                            0.0105654878189401,
                                            0.023183877401213093,
                                            0.050872442481164945,
                                            0.11162953285217163,
                                            0.24494897427831758,
                                            0.53749217135447913,
                                            1.1794204695835928,
                                            2.588005403999436,
                                            5.6788669892214143,
                                            12.461152604794062,
                                            27.343539571307193,
                                            59.999999999999886};
  // The range 1024..2^30 is split into 14 equal ratios of about 2.69, so the eighth bound falls at
  // 2^20, give or take rounding.
  const std::vector<double> bytes = {1024,
                                     2756.4035945110654,
                                     7419.6882576499238,
                                     19972.319710486128,
                                     53761.497891316561,
                                     144715.22073625395,
                                     389544.48693151627,
                                     1048576.0000000002,
                                     2822557.2807793315,
                                     7597760.7758335229,
                                     20451655.383537799,
                                     55051773.840708174,
                                     148188386.03392407,
                                     398893554.61787271,
                                     1073741824.0000002};
  // Vector equality compares the doubles exactly, so even a last-bit change, such as multiplying
  // by the factor step by step instead of calling pow, can fail here.
  EXPECT_EQ(RequestTimeBuckets(), request_time);
  EXPECT_EQ(ByteBuckets(), bytes);
  EXPECT_EQ(ExponentialBucketsRange(0.001, 60, 15), request_time);
}

// 1.0 and 1.0000001 sit on either side of the first bound: the former stays in bucket 0, the
// latter moves on to bucket 1.
TEST(HistogramTest, BoundsAreInclusiveAndOverflowGoesToInf) {
  Histogram h(std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 4}));
  for (double v : {0.5, 1.0, 1.0000001, 2.0, 4.0, 4.5, double(NAN)}) h.Observe(v);
  Metric m;
  h.Write(m);
  // No exemplar was stored, so Write adds no +Inf entry and the two overflow values show up only
  // in sample_count.
  ASSERT_EQ(m.buckets.size(), 3u);
  EXPECT_EQ(m.buckets[0].cumulative_count, 2u);  // 0.5, 1
  EXPECT_EQ(m.buckets[1].cumulative_count, 4u);  // + 1.0000001, 2
  EXPECT_EQ(m.buckets[2].cumulative_count, 5u);  // + 4
  EXPECT_EQ(m.sample_count, 7u);                 // + 4.5 and NaN in +Inf
  // Adding NaN makes the running sum NaN, and no later observation can bring it back to a number.
  EXPECT_TRUE(std::isnan(m.sample_sum));
}

// Both 0.5 and 0.7 land in the bucket bounded by 1, so "b" replaces "a". The value 3 goes to +Inf
// and leaves that exemplar alone.
TEST(HistogramTest, KeepsLatestExemplarPerBucket) {
  Histogram h(std::make_shared<const std::vector<double>>(std::vector<double>{1}));
  h.ObserveWithExemplar(0.5, {{"trace_id", "a"}});
  h.ObserveWithExemplar(0.7, {{"trace_id", "b"}});
  h.ObserveWithExemplar(3, {{"trace_id", "c"}});
  // A plain observation raises the bucket's count but must leave the exemplar "b" in place.
  h.Observe(0.1);
  Metric m;
  h.Write(m);
  ASSERT_EQ(m.buckets.size(), 2u);  // the +Inf bucket carries its exemplar
  ASSERT_TRUE(m.buckets[0].exemplar);
  EXPECT_EQ(m.buckets[0].exemplar->labels, (Labels{{"trace_id", "b"}}));
  EXPECT_EQ(m.buckets[0].exemplar->value, 0.7);
  EXPECT_GT(m.buckets[0].exemplar->timestamp.time_since_epoch().count(), 0);
  EXPECT_TRUE(std::isinf(m.buckets[1].upper_bound));
  EXPECT_EQ(m.buckets[1].exemplar->labels, (Labels{{"trace_id", "c"}}));
  // Three observations up to 1 plus the single one above it: the +Inf entry is cumulative like the
  // others.
  EXPECT_EQ(m.buckets[1].cumulative_count, 4u);
}

// A reference to a child has to stay valid while other children are created, because callers such
// as the instrumented handler keep pointers to them.
TEST(FamilyTest, ChildrenPerLabelValuesAreStable) {
  auto c = NewCounterVec("x_total", "X.", {"code", "method"});
  Counter& a = c->WithLabelValues({"200", "get"});
  c->WithLabelValues({"404", "get"}).Inc();
  a.Add(2);
  // The braced list and the vector of strings must both lead to the same child object, hence the
  // comparison of addresses.
  EXPECT_EQ(&a, &c->WithLabelValues(std::vector<std::string>{"200", "get"}));
  EXPECT_EQ(a.Value(), 2);
  // Values that would collide if simply concatenated stay apart.
  c->WithLabelValues({"2", "00get"}).Inc();
  EXPECT_EQ(a.Value(), 2);
  std::vector<MetricFamily> out;
  ASSERT_TRUE(c->Collect(out).ok());
  // The three children are 200/get, 404/get and 2/00get.
  EXPECT_EQ(out.at(0).metrics.size(), 3u);
}

// The family has one label name but gets two values. The death test runs the call in a child
// process and matches the text on its standard error.
TEST(FamilyDeathTest, WrongNumberOfLabelValuesAborts) {
  auto c = NewCounterVec("x_total", "X.", {"code"});
  EXPECT_DEATH(c->WithLabelValues({"200", "get"}), "label values");
}

TEST(ConcurrencyTest, TwoThreadsUpdatingSharedChildrenSumExactly) {
  auto counters = NewCounterVec("c_total", "C.", {"code"});
  auto hist = NewHistogramVec("h_seconds", "H.", {"code"}, RequestTimeBuckets());
  auto gauge = NewGaugeVec("g", "G.", {});
  constexpr int kPerThread = 100000;
  // Each thread observes its own constant, 0.5 or 2.0. Both these and their partial sums are exact
  // in binary, so the order in which the threads add cannot change the result: 50000 + 200000 =
  // 250000.
  auto work = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      // New children appear while the other thread looks them up.
      std::string code = std::to_string(200 + i % 7);
      counters->WithLabelValues({code}).Inc();
      hist->WithLabelValues({code}).Observe(t == 0 ? 0.5 : 2.0);
      // Each pair cancels out, so a lost update in either direction would leave the gauge away
      // from 0 at the end.
      gauge->WithLabelValues({}).Inc();
      gauge->WithLabelValues({}).Dec();
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  double total = 0;
  uint64_t observed = 0;
  double sum = 0;
  // Walks the same codes 200..206 that the threads used, so these lookups find existing children.
  for (int i = 0; i < 7; ++i) {
    std::string code = std::to_string(200 + i);
    total += counters->WithLabelValues({code}).Value();
    observed += hist->WithLabelValues({code}).Count();
    sum += hist->WithLabelValues({code}).Sum();
  }
  EXPECT_EQ(total, 2.0 * kPerThread);
  EXPECT_EQ(observed, 2u * kPerThread);
  EXPECT_DOUBLE_EQ(sum, kPerThread * 0.5 + kPerThread * 2.0);
  EXPECT_EQ(gauge->WithLabelValues({}).Value(), 0);
}

}  // namespace
}  // namespace nalu::metrics
