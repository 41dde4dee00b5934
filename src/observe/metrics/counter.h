// A monotonically increasing value. Lock-free; safe for concurrent use.
#pragma once

#include <atomic>

#include "observe/metrics/metric_family.h"

namespace nalu::metrics {

class Counter {
 public:
  static constexpr MetricType kType = MetricType::kCounter;

  void Inc() { Add(1); }
  // Adds `v`; a negative `v` is a programming error and is ignored.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }
  // Copies the current value into `m`.
  void Write(Metric& m) const;

 private:
  std::atomic<double> value_{0};
};

}  // namespace nalu::metrics
