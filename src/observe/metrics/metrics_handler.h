// The scrape handler: serves a registry in the text or OpenMetrics format,
// gzip'd on request, and counts its own scrapes. Handlers are read-only
// after construction and serve concurrent scrapes.
#pragma once

#include "http/handler.h"
#include "observe/metrics/registry.h"
#include "util/result.h"

namespace nalu::metrics {

// Serves what `registry` gathers. The format follows the Accept header,
// gzip follows Accept-Encoding; a failed gather answers 500 in plain text.
// `registry` must outlive the handler.
http::Handler ScrapeHandlerFor(Registry& registry);

// Wraps a scrape handler with promhttp_metric_handler_requests_total{code}
// (codes 200, 500 and 503 present from the start) and
// promhttp_metric_handler_requests_in_flight, registered on `registry`;
// families already registered there by an earlier call are reused.
Result<http::Handler> InstrumentMetricHandler(Registry& registry, http::Handler handler);

// The instrumented scrape handler over the service registry.
http::Handler DefaultHandler();

}  // namespace nalu::metrics
