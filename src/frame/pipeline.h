// The request pipeline around the endpoint table, outside in: path cleaner,
// metrics and tracing (which also answer /metrics), CORS and OPTIONS, the
// endpoint multiplexer, each endpoint's method filter. Built once at start.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "http/handler.h"
#include "usage/lila.h"
#include "usage/service.h"
#include "util/result.h"

namespace nalu::frame {

// Whether the pipeline measures and traces requests. The service always
// does; the HTTP benchmark builds its baseline without.
enum class Instrumentation { kOn, kOff };

// Wraps `endpoints` (the multiplexer with the endpoints' method filters)
// in the pipeline. With kOff, the metrics and tracing layer is left out.
http::Handler WrapEndpoints(http::Handler endpoints,
                            Instrumentation instrumentation = Instrumentation::kOn);

// Creates the service over `lila`, registers its endpoints and wraps them.
// A service error reads as the service's own text; start-up gives it the
// context "failed to create service".
// `max_reports` bounds the reports of one POST /usage/features (see
// Service::set_max_reports). Exports compress on `compressor` (see Service).
Result<http::Handler> BuildHandler(std::shared_ptr<usage::Lila> lila,
                                   boost::asio::any_io_executor compressor,
                                   size_t max_reports = usage::Service::kDefaultMaxReports);

}  // namespace nalu::frame
