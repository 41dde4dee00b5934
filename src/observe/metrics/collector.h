// A source of metric families that a Registry gathers at scrape time.
// Implementations must be safe to call from any thread while their metrics
// are being updated.
#pragma once

#include <string>
#include <vector>

#include "observe/metrics/metric_family.h"
#include "util/result.h"

namespace nalu::metrics {

// What a collector promises to produce: one family name and its label names.
struct Desc {
  std::string name;
  std::vector<std::string> label_names;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector produces; fixed for its lifetime.
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current state of its families to `out`; an error makes the
  // whole scrape fail.
  virtual Status Collect(std::vector<MetricFamily>& out) const = 0;
};

}  // namespace nalu::metrics
