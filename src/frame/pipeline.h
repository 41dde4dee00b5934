// The request pipeline around the endpoint table, outside in: path cleaner,
// metrics and tracing (which also answer /metrics), CORS and OPTIONS, the
// endpoint multiplexer, each endpoint's method filter. Built once at start.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "config/options.h"
#include "http/cors_options_mux.h"
#include "http/handler.h"
#include "usage/lila.h"
#include "usage/service.h"
#include "util/result.h"

namespace nalu::frame {

// Whether the pipeline measures and traces requests. The service always
// does; the HTTP benchmark builds its baseline without.
enum class Instrumentation { kOn, kOff };

// The origins whose pages may read the answers: those of cors-origins when
// it is set; else none when access control is on (an echoed origin would let
// any page use a browser's credentials), and every origin when it is off.
http::CORSOrigins CORSOriginsFor(const config::Options& options);

// Wraps `endpoints` (the multiplexer with the endpoints' method filters)
// in the pipeline, its CORS layer answering `cors`. With kOff, the metrics
// and tracing layer is left out.
http::Handler WrapEndpoints(http::Handler endpoints,
                            Instrumentation instrumentation = Instrumentation::kOn,
                            http::CORSOrigins cors = http::CORSOrigins::Any());

// Creates the service over `lila`, registers its endpoints and wraps them.
// A service error reads as the service's own text; start-up gives it the
// context "failed to create service".
// `max_reports` bounds the reports of one POST /usage/features (see
// Service::set_max_reports). Exports compress on `compressor` (see Service).
// `cors` as for WrapEndpoints.
Result<http::Handler> BuildHandler(std::shared_ptr<usage::Lila> lila,
                                   boost::asio::any_io_executor compressor,
                                   size_t max_reports = usage::Service::kDefaultMaxReports,
                                   http::CORSOrigins cors = http::CORSOrigins::Any());

}  // namespace nalu::frame
