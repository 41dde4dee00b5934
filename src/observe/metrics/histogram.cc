/*
 * Sorts observations into per-bucket atomic counters and turns them into cumulative form only when
 * a scrape calls Write. Both observe paths pick a slot with BucketIndex, then bump that slot and
 * the running sum. The total is not stored but added up from the slots. Slots and sum are separate
 * relaxed atomics, so a scrape that overlaps an observation may see one without the other.
 */
#include "observe/metrics/histogram.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nalu::metrics {

std::vector<double> ExponentialBucketsRange(double min, double max, int count) {
  // The negated comparisons also reject NaN, since any comparison with NaN is false.
  if (count < 2 || !(min > 0) || !(max > min)) {
    std::fprintf(stderr, "ExponentialBucketsRange: invalid range %g..%g count %d\n", min, max,
                 count);
    std::abort();
  }
  // count bounds have count - 1 steps between them: 1..100 with count 3 gives factor 10 and bounds
  // 1, 10, 100.
  const double factor = std::pow(max / min, 1.0 / double(count - 1));
  std::vector<double> bounds(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    bounds[static_cast<size_t>(i)] = min * std::pow(factor, double(i));
  return bounds;
}

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      counts_(new std::atomic<uint64_t>[bounds_->size() + 1]),
      exemplars_(bounds_->size() + 1) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// The binary search relies on increasing bounds. With bounds 1, 2, 4 the value 2 gives index 1,
// and 4.5 gives 3, the +Inf slot.
size_t Histogram::BucketIndex(double value) const {
  // First bound >= value; NaN and values above every bound fall into +Inf.
  auto it = std::partition_point(bounds_->begin(), bounds_->end(),
                                 [value](double b) { return !(b >= value); });
  return static_cast<size_t>(it - bounds_->begin());
}

void Histogram::Observe(double value) {
  counts_[BucketIndex(value)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void Histogram::ObserveWithExemplar(double value, const Labels& labels) {
  const size_t i = BucketIndex(value);
  // Copying the labels and reading the clock happen before the lock, which then covers just a
  // move.
  Exemplar e{labels, value, std::chrono::system_clock::now()};
  {
    MutexLock lock(exemplar_mu_);
    exemplars_[i] = std::move(e);
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

uint64_t Histogram::Count() const {
  uint64_t n = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) n += counts_[i].load(std::memory_order_relaxed);
  return n;
}

void Histogram::Write(Metric& m) const {
  const size_t n = bounds_->size();
  // Resizing to n also drops a +Inf entry left by an earlier Write into the same Metric.
  m.buckets.resize(n);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < n; ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets[i].upper_bound = (*bounds_)[i];
    m.buckets[i].cumulative_count = cumulative;
  }
  // Reuses the values already loaded above, so the count cannot fall below the last bucket even
  // while observations continue.
  m.sample_count = cumulative + counts_[n].load(std::memory_order_relaxed);
  m.sample_sum = Sum();
  MutexLock lock(exemplar_mu_);
  for (size_t i = 0; i < n; ++i) m.buckets[i].exemplar = exemplars_[i];
  if (exemplars_[n]) {
    // The +Inf bucket is implied; give it an explicit entry to carry its exemplar.
    m.buckets.push_back(Bucket{INFINITY, m.sample_count, exemplars_[n]});
  }
}

}  // namespace nalu::metrics
