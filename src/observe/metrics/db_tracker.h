// Records database call latency in naluvex_db_duration_seconds{event}, the
// event being the sanitized operation name, with a trace-ID exemplar when
// the call's span is sampled. Safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "observe/metrics/family.h"
#include "observe/metrics/label_sanitizer.h"
#include "observe/metrics/registry.h"
#include "observe/metrics/trace_observer.h"
#include "util/result.h"

namespace nalu::metrics {

class DBTracker : public TraceObserver {
 public:
  explicit DBTracker(std::shared_ptr<HistogramVec> timings) : timings(std::move(timings)) {}

  void ObserveDBTiming(const Context& ctx, std::string_view event,
                       std::chrono::nanoseconds elapsed) override;

  const std::shared_ptr<HistogramVec> timings;
  labelSanitizer sanitizer;
};

// Creates naluvex_db_duration_seconds and registers it on `registry`; fails
// when the name is taken there (the caller ends the process).
Result<std::shared_ptr<DBTracker>> NewDBTracker(Registry& registry);

}  // namespace nalu::metrics
