/*
 * Decides whether a span is worth linking from a metric and, if so, records the observation with
 * its trace ID. Other observations take the plain path.
 */
#include "observe/metrics/exemplars.h"

namespace nalu::metrics {

bool traceSpanContextActive(const SpanContext& sc) {
  return sc.HasTraceID() && sc.HasSpanID() && sc.IsSampled();
}

std::optional<Labels> traceLabelContext(const Context& ctx) {
  if (!traceSpanContextActive(ctx.span())) return std::nullopt;
  return Labels{{"trace_id", ctx.span().TraceIDHex()}};
}

void observeWithTrace(Observer& obs, double value, const SpanContext& sc) {
  if (traceSpanContextActive(sc)) {
    // An observer without exemplar support falls through to Observe, so the value is still
    // counted.
    if (auto* eo = dynamic_cast<ExemplarObserver*>(&obs)) {
      eo->ObserveWithExemplar(value, Labels{{"trace_id", sc.TraceIDHex()}});
      // Without this return the value would be observed twice.
      return;
    }
  }
  obs.Observe(value);
}

void observeWithTraceContext(const Context& ctx, Observer& obs, double value) {
  observeWithTrace(obs, value, ctx.span());
}

}  // namespace nalu::metrics
