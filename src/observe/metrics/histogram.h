// A histogram with fixed upper bounds (an implicit +Inf bucket follows), and
// the latest exemplar per bucket. Observing is lock-free (one atomic add per
// bucket hit plus one for the sum); only observations that carry an
// exemplar take the histogram's small exemplar lock. Safe for concurrent
// use; a scrape sees a count equal to the sum of its buckets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "observe/metrics/metric_family.h"
#include "observe/metrics/observer.h"
#include "util/mutex.h"

namespace nalu::metrics {

// Bounds min*f^i for i in 0..count-1, f = (max/min)^(1/(count-1)), computed
// in floating point exactly so. Needs 0 < min < max and count >= 2.
std::vector<double> ExponentialBucketsRange(double min, double max, int count);

class Histogram : public Observer, public ExemplarObserver {
 public:
  static constexpr MetricType kType = MetricType::kHistogram;

  // `bounds` strictly increasing, finite; shared by all children of a family.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  void Observe(double value) override;
  // Observes and keeps `labels` as the bucket's latest exemplar.
  void ObserveWithExemplar(double value, const Labels& labels) override;

  uint64_t Count() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }
  // Copies buckets (cumulative), count, sum and exemplars into `m`.
  void Write(Metric& m) const;

 private:
  size_t BucketIndex(double value) const;

  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, last is +Inf
  std::atomic<double> sum_{0};
  mutable Mutex exemplar_mu_;
  std::vector<std::optional<Exemplar>> exemplars_ GUARDED_BY(exemplar_mu_);
};

}  // namespace nalu::metrics
