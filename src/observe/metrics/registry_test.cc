/*
 * Tests the registry's rules with small throwaway registries: which registrations are refused, how
 * a gathered snapshot is ordered, and which faults make a gather fail. Two stub collectors supply
 * the faults that ordinary metric families would not produce.
 */
#include "observe/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observe/metrics/family.h"
#include "observe/testing/metrics_testing.h"

namespace nalu::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Registers normally under a valid name, then fails each time it is collected.
class FailingCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {{"broken", {}}}; }
  Status Collect(std::vector<MetricFamily>&) const override { return Error("disk on fire"); }
};

// Produces a family twice, as a collector with a bug would.
class DoubleCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {{"twice", {}}}; }
  Status Collect(std::vector<MetricFamily>& out) const override {
    // Both metrics have no labels, so their label sets are equal and count as a repeat.
    out.push_back({"twice", "T.", MetricType::kGauge, {Metric{}, Metric{}}});
    return {};
  }
};

TEST(RegistryTest, RejectsDuplicateAndInvalidNames) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewCounterVec("a_total", "A.", {"code"})).ok());
  struct Case {
    std::shared_ptr<Collector> c;
    const char* message;
  };
  // One case for each refusal: a name already taken, a leading digit, the reserved double
  // underscore and a hyphen. "ok" fails on its label only after its name has passed, which makes
  // it the name to try again at the end.
  const Case cases[] = {
      {NewGaugeVec("a_total", "Again.", {}), "duplicate metrics collector registration"},
      {NewGaugeVec("1abc", "Bad.", {}), "invalid metric name"},
      {NewGaugeVec("ok", "Bad label.", {"__reserved"}), "invalid label name"},
      {NewGaugeVec("ok2", "Bad label.", {"a-b"}), "invalid label name"},
  };
  for (const Case& c : cases) {
    Status s = reg.Register(c.c);
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_THAT(s.error().message(), HasSubstr(c.message));
  }
  // Nothing of a refused registration stays behind.
  EXPECT_TRUE(reg.Register(NewGaugeVec("ok", "Fine now.", {})).ok());
}

TEST(RegistryTest, GatherSortsFamiliesLabelsAndMetricsAndDropsEmptyFamilies) {
  Registry reg;
  auto b = NewCounterVec("b_total", "B.", {"method", "code"});
  auto a = NewGaugeVec("a", "A.", {});
  auto empty = NewCounterVec("c_total", "C.", {"code"});
  // The explicit base pointers give the list one element type, as counter and gauge families
  // differ.
  for (std::shared_ptr<Collector> c : {std::shared_ptr<Collector>(b), std::shared_ptr<Collector>(a),
                                       std::shared_ptr<Collector>(empty)})
    ASSERT_TRUE(reg.Register(c).ok());
  // Added out of order on purpose. `empty` gets no child at all, so three families are registered
  // and two come out.
  b->WithLabelValues({"post", "200"}).Inc();
  b->WithLabelValues({"get", "404"}).Inc();
  b->WithLabelValues({"get", "200"}).Inc();
  auto fams = testing::MustGather(reg);
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].name, "a");
  EXPECT_EQ(fams[1].name, "b_total");
  std::vector<std::string> order;
  for (const Metric& m : fams[1].metrics) {
    ASSERT_EQ(m.labels.size(), 2u);
    EXPECT_EQ(m.labels[0].name, "code");  // label pairs sorted by name
    order.push_back(m.labels[0].value + "/" + m.labels[1].value);
  }
  // Labels were declared as method, code but come out as code, method; the code therefore decides
  // the order first and the method breaks the tie between the two 200s.
  EXPECT_THAT(order, ElementsAre("200/get", "200/post", "404/get"));
}

TEST(RegistryTest, GatherFailsWhenACollectorFailsOrRepeatsAMetric) {
  // Separate registries, so that the failing collector cannot hide the repeated metric.
  Registry failing, repeating;
  ASSERT_TRUE(failing.Register(std::make_shared<FailingCollector>()).ok());
  ASSERT_TRUE(repeating.Register(std::make_shared<DoubleCollector>()).ok());
  auto r1 = failing.Gather();
  ASSERT_FALSE(r1.ok());
  EXPECT_THAT(r1.error().message(), HasSubstr("disk on fire"));
  auto r2 = repeating.Gather();
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error().message(), HasSubstr("twice"));
}

}  // namespace
}  // namespace nalu::metrics
