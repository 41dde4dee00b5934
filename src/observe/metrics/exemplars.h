// Trace-ID exemplars: a histogram observation made under a sampled span
// keeps {trace_id="<32 hex digits>"} as the bucket's exemplar. Stateless;
// thread-safe.
#pragma once

#include <optional>

#include "observe/metrics/metric_family.h"
#include "observe/metrics/observer.h"
#include "util/context.h"

namespace nalu::metrics {

// True for a non-zero trace id, a non-zero span id and the sampled flag.
bool traceSpanContextActive(const SpanContext& sc);
// {trace_id=...} for the context's span when it is active, else none.
std::optional<Labels> traceLabelContext(const Context& ctx);
// Observes `value`, with the exemplar when `sc` is active and `obs` keeps
// exemplars.
void observeWithTrace(Observer& obs, double value, const SpanContext& sc);
void observeWithTraceContext(const Context& ctx, Observer& obs, double value);

}  // namespace nalu::metrics
