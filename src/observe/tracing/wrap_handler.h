// The tracing wrapper of the request pipeline: a server span per request.
// The handlers built here are read-only and serve concurrent requests.
#pragma once

#include "http/handler.h"

namespace nalu::tracing {

// `handler` under a server span named "<METHOD> <cleaned path>", child of
// the request context's span; the span carries the status code and body
// sizes and is marked failed for 5xx answers.
http::Handler WrapHandler(http::Handler handler);

}  // namespace nalu::tracing
