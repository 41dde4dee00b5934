// The request pipeline around the endpoint table, outside in: path cleaner,
// metrics and tracing (which also answer /metrics), CORS and OPTIONS, the
// endpoint multiplexer, each endpoint's method filter. Built once at start.
#pragma once

#include <memory>

#include "http/handler.h"
#include "usage/lila.h"
#include "util/result.h"

namespace nalu::frame {

// Creates the service over `lila`, registers its endpoints and wraps them.
// A service error reads as the service's own text; start-up gives it the
// context "failed to create service".
Result<http::Handler> BuildHandler(std::shared_ptr<usage::Lila> lila);

}  // namespace nalu::frame
