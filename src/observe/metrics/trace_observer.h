// What the storage timing decorator reports every database call to.
// Implementations are called concurrently from all storage callers.
#pragma once

#include <chrono>
#include <string_view>

#include "util/context.h"

namespace nalu::metrics {

class TraceObserver {
 public:
  virtual ~TraceObserver() = default;
  // One finished call: its context (carrying the call's span), the
  // operation name (e.g. "GetUsageSummary") and how long it took.
  virtual void ObserveDBTiming(const Context& ctx, std::string_view event,
                               std::chrono::nanoseconds elapsed) = 0;
};

}  // namespace nalu::metrics
