/*
 * Adds to and reads out a counter with relaxed atomic operations.
 */
#include "observe/metrics/counter.h"

namespace nalu::metrics {

void Counter::Add(double v) {
  // Negated so that NaN fails the test and is dropped too.
  if (!(v >= 0)) return;
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Counter::Write(Metric& m) const { m.value = Value(); }

}  // namespace nalu::metrics
