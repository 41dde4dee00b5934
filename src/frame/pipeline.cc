#include "frame/pipeline.h"

#include "http/cors_options_mux.h"
#include "http/path_cleaner.h"
#include "http/serve_mux.h"
#include "observe/wrap_handler_with_metrics.h"
#include "usage/service.h"

namespace nalu::frame {

http::CORSOrigins CORSOriginsFor(const config::Options& options) {
  if (!options.cors_origins.empty()) return http::CORSOrigins::Only(options.cors_origins);
  if (config::AccessControlOn(options)) return http::CORSOrigins::Only({});
  return http::CORSOrigins::Any();
}

http::Handler WrapEndpoints(http::Handler endpoints, Instrumentation instrumentation,
                            http::CORSOrigins cors) {
  http::Handler h = http::CORSOptionsMux(std::move(endpoints), std::move(cors));
  if (instrumentation == Instrumentation::kOn) h = observe::WrapHandlerWithMetrics(std::move(h));
  return http::PathCleaner(std::move(h));
}

Result<http::Handler> BuildHandler(std::shared_ptr<usage::Lila> lila,
                                   boost::asio::any_io_executor compressor, size_t max_reports,
                                   http::CORSOrigins cors) {
  auto service = usage::NewService(std::move(lila), std::move(compressor));
  if (!service.ok()) return service.error();
  (*service)->set_max_reports(max_reports);
  http::ServeMux mux;
  (*service)->RegisterHTTPEndpoints(mux);
  // The handlers refer to the service; keep it alive with the pipeline.
  http::Handler routes = [service = *service, inner = mux.handler()](
                             http::ResponseWriter& w, http::Request& req) { return inner(w, req); };
  return WrapEndpoints(std::move(routes), Instrumentation::kOn, std::move(cors));
}

}  // namespace nalu::frame
