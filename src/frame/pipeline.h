// The request pipeline around the endpoint table, outside in: path cleaner,
// metrics and tracing (which also answer /metrics), CORS and OPTIONS, access
// control (when tokens are configured), the endpoint multiplexer, each
// endpoint's method filter. Built once at start.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "config/options.h"
#include "http/access_control.h"
#include "http/cors_options_mux.h"
#include "http/handler.h"
#include "usage/lila.h"
#include "usage/service.h"
#include "util/result.h"

namespace nalu::frame {

// Whether the pipeline measures and traces requests. The service always
// does; the HTTP benchmark builds its baseline without.
enum class Instrumentation { kOn, kOff };

// Access control of the pipeline; off (every request passes) when
// `control` is null. It sits inside the metrics layer, so refusals are
// counted like any other answer, and inside CORS, so preflight requests
// need no credentials and refusals carry the CORS headers.
struct PipelineAccess {
  std::shared_ptr<const http::AccessControl> control;
  // The right each request needs; BuildHandler uses usage::RightFor.
  http::RightFor right_for;
  // Whether /metrics needs the read right (else it stays open).
  bool metrics = false;
  // The origins the CORS layer answers.
  http::CORSOrigins cors = http::CORSOrigins::Any();
};

// The origins whose pages may read the answers: those of cors-origins when
// it is set; else none when access control is on (an echoed origin would let
// any page use a browser's credentials), and every origin when it is off.
http::CORSOrigins CORSOriginsFor(const config::Options& options);

// Wraps `endpoints` (the multiplexer with the endpoints' method filters)
// in the pipeline, its CORS layer answering `access.cors`. With kOff, the metrics
// and tracing layer is left out.
http::Handler WrapEndpoints(http::Handler endpoints,
                            Instrumentation instrumentation = Instrumentation::kOn,
                            const PipelineAccess& access = {});

// Creates the service over `lila`, registers its endpoints and wraps them.
// A service error reads as the service's own text; start-up gives it the
// context "failed to create service".
// `max_reports` bounds the reports of one POST /usage/features (see
// Service::set_max_reports). Exports compress on `compressor` (see Service).
// With `access.control` set, requests need the rights of usage::RightFor
// (`access.right_for` is ignored).
Result<http::Handler> BuildHandler(std::shared_ptr<usage::Lila> lila,
                                   boost::asio::any_io_executor compressor,
                                   size_t max_reports = usage::Service::kDefaultMaxReports,
                                   PipelineAccess access = {});

}  // namespace nalu::frame
