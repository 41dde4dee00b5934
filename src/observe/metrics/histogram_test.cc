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

TEST(BucketsTest, ServiceBucketSetsFollowTheFormula) {
  const std::vector<double>& rt = RequestTimeBuckets();
  const double approx[] = {0.001,  0.002194, 0.004815, 0.01057, 0.02318,
                           0.05087, 0.1116,  0.2449,   0.5375,  1.179,
                           2.588,  5.679,   12.46,    27.34,   60};
  ASSERT_EQ(rt.size(), 15u);
  for (size_t i = 0; i < rt.size(); ++i) {
    EXPECT_NEAR(rt[i], approx[i], approx[i] * 5e-4) << i;
    // Exactly min * factor^i, the top bound included (not a typed-in 60).
    EXPECT_EQ(rt[i], 0.001 * std::pow(std::pow(60 / 0.001, 1.0 / 14), double(i))) << i;
  }
  const std::vector<double>& bytes = ByteBuckets();
  ASSERT_EQ(bytes.size(), 15u);
  EXPECT_EQ(bytes.front(), 1024);
  EXPECT_NEAR(bytes[1] / bytes[0], 2.6918, 1e-4);
  EXPECT_EQ(bytes.back(), 1024 * std::pow(std::pow(1073741824.0 / 1024, 1.0 / 14), 14.0));
  EXPECT_NEAR(bytes.back(), 1073741824, 1e-3);
}

TEST(HistogramTest, BoundsAreInclusiveAndOverflowGoesToInf) {
  Histogram h(std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 4}));
  for (double v : {0.5, 1.0, 1.0000001, 2.0, 4.0, 4.5, double(NAN)}) h.Observe(v);
  Metric m;
  h.Write(m);
  ASSERT_EQ(m.buckets.size(), 3u);
  EXPECT_EQ(m.buckets[0].cumulative_count, 2u);  // 0.5, 1
  EXPECT_EQ(m.buckets[1].cumulative_count, 4u);  // + 1.0000001, 2
  EXPECT_EQ(m.buckets[2].cumulative_count, 5u);  // + 4
  EXPECT_EQ(m.sample_count, 7u);                 // + 4.5 and NaN in +Inf
  EXPECT_TRUE(std::isnan(m.sample_sum));
}

TEST(HistogramTest, KeepsLatestExemplarPerBucket) {
  Histogram h(std::make_shared<const std::vector<double>>(std::vector<double>{1}));
  h.ObserveWithExemplar(0.5, {{"trace_id", "a"}});
  h.ObserveWithExemplar(0.7, {{"trace_id", "b"}});
  h.ObserveWithExemplar(3, {{"trace_id", "c"}});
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
  EXPECT_EQ(m.buckets[1].cumulative_count, 4u);
}

TEST(FamilyTest, ChildrenPerLabelValuesAreStable) {
  auto c = NewCounterVec("x_total", "X.", {"code", "method"});
  Counter& a = c->WithLabelValues({"200", "get"});
  c->WithLabelValues({"404", "get"}).Inc();
  a.Add(2);
  EXPECT_EQ(&a, &c->WithLabelValues(std::vector<std::string>{"200", "get"}));
  EXPECT_EQ(a.Value(), 2);
  // Values that would collide if simply concatenated stay apart.
  c->WithLabelValues({"2", "00get"}).Inc();
  EXPECT_EQ(a.Value(), 2);
  std::vector<MetricFamily> out;
  ASSERT_TRUE(c->Collect(out).ok());
  EXPECT_EQ(out.at(0).metrics.size(), 3u);
}

TEST(FamilyDeathTest, WrongNumberOfLabelValuesAborts) {
  auto c = NewCounterVec("x_total", "X.", {"code"});
  EXPECT_DEATH(c->WithLabelValues({"200", "get"}), "label values");
}

TEST(ConcurrencyTest, TwoThreadsUpdatingSharedChildrenSumExactly) {
  auto counters = NewCounterVec("c_total", "C.", {"code"});
  auto hist = NewHistogramVec("h_seconds", "H.", {"code"}, RequestTimeBuckets());
  auto gauge = NewGaugeVec("g", "G.", {});
  constexpr int kPerThread = 100000;
  auto work = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      // New children appear while the other thread looks them up.
      std::string code = std::to_string(200 + i % 7);
      counters->WithLabelValues({code}).Inc();
      hist->WithLabelValues({code}).Observe(t == 0 ? 0.5 : 2.0);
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
