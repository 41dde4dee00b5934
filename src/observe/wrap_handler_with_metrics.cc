/*
 * Assembles the request pipeline: SimpleMux sends "/metrics" to the scrape handler and the rest
 * through tracing into the measured handler. Both branches register their metrics on the same
 * registry, and the first registration error is returned before a mux is built.
 */
#include "observe/wrap_handler_with_metrics.h"

#include "http/simple_mux.h"
#include "observe/metrics/instrumented_handler.h"
#include "observe/metrics/metrics_handler.h"
#include "observe/metrics/service_registry.h"
#include "observe/tracing/wrap_handler.h"
#include "util/logging.h"

namespace nalu::observe {

Result<http::Handler> WrapHandlerWithMetrics(metrics::Registry& registry, http::Handler handler,
                                             const ScrapeGuard& guard) {
  http::Handler serve = metrics::ScrapeHandlerFor(registry);
  if (guard) serve = guard(std::move(serve));
  auto scrape = metrics::InstrumentMetricHandler(registry, std::move(serve));
  if (!scrape.ok()) return scrape.error();
  auto measured = metrics::NewInstrumentedHandler(registry, std::move(handler));
  if (!measured.ok()) return measured.error();
  // Tracing goes around the metrics so that the new span context is already in the request when
  // they run, which lets them attach its trace id as an exemplar.
  http::Handler traced = tracing::WrapHandler(measured->handler);
  return http::SimpleMux("/metrics", std::move(*scrape), std::move(traced));
}

http::Handler WrapHandlerWithMetrics(http::Handler handler, const ScrapeGuard& guard) {
  auto h = WrapHandlerWithMetrics(metrics::ServiceRegistry(), std::move(handler), guard);
  if (!h.ok())
    log::Logger::WithFields(false, "setup", "")
        .Fatalf("failed to register the request metrics: %v", h.error());
  // Reached only on success, since Fatalf ends the process.
  return *h;
}

}  // namespace nalu::observe
