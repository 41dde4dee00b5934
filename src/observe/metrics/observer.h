// Interfaces of metrics that take observations (histograms), so code that
// only observes does not depend on the concrete metric type. Implementations
// are safe for concurrent use.
#pragma once

#include "observe/metrics/metric_family.h"

namespace nalu::metrics {

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(double value) = 0;
};

// An observer that can keep an exemplar (trace labels) with a value.
class ExemplarObserver {
 public:
  virtual ~ExemplarObserver() = default;
  virtual void ObserveWithExemplar(double value, const Labels& labels) = 0;
};

}  // namespace nalu::metrics
