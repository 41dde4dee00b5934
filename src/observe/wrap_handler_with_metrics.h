// The metrics-and-tracing layer of the request pipeline: the raw target
// "/metrics" goes to the scrape handler; every other request gets a trace
// span and the HTTP request metrics. The handlers built here are read-only
// and serve concurrent requests.
#pragma once

#include <functional>

#include "http/handler.h"
#include "observe/metrics/registry.h"
#include "util/result.h"

namespace nalu::observe {

// Wraps the scrape handler inside its own metrics (access control of
// /metrics), so what the wrapper answers is counted like a scrape.
using ScrapeGuard = std::function<http::Handler(http::Handler)>;

// SimpleMux{"/metrics", the scrape handler of `registry`, WrapHandler(the
// request metrics on `registry` around `handler`)}. Fails when the request
// metrics are already registered there. A non-empty `guard` wraps the
// scrape handler before its metrics do.
Result<http::Handler> WrapHandlerWithMetrics(metrics::Registry& registry, http::Handler handler,
                                             const ScrapeGuard& guard = {});
// The same over the service registry; a registration failure ends the
// process. Call once, at start.
http::Handler WrapHandlerWithMetrics(http::Handler handler, const ScrapeGuard& guard = {});

}  // namespace nalu::observe
