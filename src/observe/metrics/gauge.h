// A value that goes up and down. Lock-free; safe for concurrent use.
#pragma once

#include <atomic>

#include "observe/metrics/metric_family.h"

namespace nalu::metrics {

class Gauge {
 public:
  static constexpr MetricType kType = MetricType::kGauge;

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  // Copies the current value into `m`.
  void Write(Metric& m) const { m.value = Value(); }

 private:
  std::atomic<double> value_{0};
};

}  // namespace nalu::metrics
