/*
 * Turns each timed database call into a histogram observation in seconds, filed under its
 * sanitized event name and passed on with the span found in the context.
 */
#include "observe/metrics/db_tracker.h"

#include "observe/metrics/exemplars.h"
#include "observe/metrics/service_registry.h"

namespace nalu::metrics {

void DBTracker::ObserveDBTiming(const Context& ctx, std::string_view event,
                                std::chrono::nanoseconds elapsed) {
  const std::string label = sanitizer.sanitize(event);
  Histogram& h = timings->WithLabelValues({label});
  const auto ns = elapsed.count();
  // Whole seconds and the remainder are converted apart, so a long duration keeps its nanoseconds:
  // 1'500'000'000 gives 1 + 0.5 = 1.5.
  const double seconds = double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
  observeWithTraceContext(ctx, h, seconds);
}

Result<std::shared_ptr<DBTracker>> NewDBTracker(Registry& registry) {
  auto timings = NewHistogramVec("naluvex_db_duration_seconds", "Database call latency.", {"event"},
                                 RequestTimeBuckets());
  Status s = registry.Register(timings);
  // A failed registration returns before any tracker exists.
  if (!s.ok()) return s.error();
  return std::make_shared<DBTracker>(std::move(timings));
}

}  // namespace nalu::metrics
