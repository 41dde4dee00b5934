// The tracing wrapper of the request pipeline, and the metrics-and-tracing
// layer that routes the raw target "/metrics" to the scrape handler. The
// handlers built here are read-only and serve concurrent requests.
#pragma once

#include "http/handler.h"
#include "observe/metrics/registry.h"

namespace nalu::tracing {

// `handler` under a server span named "<METHOD> <cleaned path>", child of
// the request context's span; the span carries the status code and body
// sizes and is marked failed for 5xx answers.
http::Handler WrapHandler(http::Handler handler);

// SimpleMux{"/metrics", the scrape handler of `registry`, WrapHandler(the
// request metrics on `registry` around `handler`)}. Fails when the request
// metrics are already registered there.
Result<http::Handler> WrapHandlerWithMetrics(metrics::Registry& registry, http::Handler handler);
// The same over the service registry; a registration failure ends the
// process. Call once, at start.
http::Handler WrapHandlerWithMetrics(http::Handler handler);

}  // namespace nalu::tracing
