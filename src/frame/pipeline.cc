/*
 * Builds the request pipeline from the inside out: each step moves the handler made so far into a
 * new one, so the layer added last sees a request first. BuildHandler creates the service,
 * collects its routes and hands them to WrapEndpoints.
 */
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
                            const PipelineAccess& access) {
  http::Handler h = std::move(endpoints);
  // Stays empty, which leaves /metrics open, unless access control is on and set to cover it.
  observe::ScrapeGuard guard_scrape;
  if (access.control) {
    h = http::RequireRights(access.control, access.right_for, std::move(h));
    // The metrics layer answers /metrics outside the rights check just added, so that check never
    // sees a scrape and a guard of its own is needed.
    if (access.metrics) {
      guard_scrape = [control = access.control](http::Handler scrape) {
        // A fixed answer: a scrape needs the read right whatever right_for would say about its
        // path.
        return http::RequireRights(
            control, [](const http::Request&) { return std::optional(http::Right::kRead); },
            std::move(scrape));
      };
    }
  }
  h = http::CORSOptionsMux(std::move(h), access.cors);
  if (instrumentation == Instrumentation::kOn)
    h = observe::WrapHandlerWithMetrics(std::move(h), guard_scrape);
  return http::PathCleaner(std::move(h));
}

Result<http::Handler> BuildHandler(std::shared_ptr<usage::Lila> lila,
                                   boost::asio::any_io_executor compressor, size_t max_reports,
                                   PipelineAccess access) {
  auto service = usage::NewService(std::move(lila), std::move(compressor));
  if (!service.ok()) return service.error();
  (*service)->set_max_reports(max_reports);
  http::ServeMux mux;
  (*service)->RegisterHTTPEndpoints(mux);
  // The handlers refer to the service; keep it alive with the pipeline.
  http::Handler routes = [service = *service, inner = mux.handler()](
                             http::ResponseWriter& w, http::Request& req) { return inner(w, req); };
  access.right_for = usage::RightFor;
  return WrapEndpoints(std::move(routes), Instrumentation::kOn, access);
}

}  // namespace nalu::frame
