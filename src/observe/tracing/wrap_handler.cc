#include "observe/tracing/wrap_handler.h"

#include <memory>
#include <string>

#include "http/simple_mux.h"
#include "observe/metrics/instrumented_handler.h"
#include "observe/metrics/metrics_handler.h"
#include "observe/metrics/service_registry.h"
#include "observe/metrics/status_writer.h"
#include "observe/tracing/tracer.h"
#include "util/logging.h"

namespace nalu::tracing {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kInstrumentationName = "nalu-usage-server/http";

void FinishSpan(Span& span, const metrics::StatusWriter& sw, const http::Request& r) {
  span.SetAttribute("http.status_code", int64_t{sw.Code()});
  if (r.content_length) span.SetAttribute("http.request_content_length", int64_t(*r.content_length));
  span.SetAttribute("http.response_content_length", int64_t(sw.Written()));
  if (sw.Code() >= 500) span.SetStatus(StatusCode::kError);
  span.End();
}

awaitable<void> ServeTraced(std::shared_ptr<const http::Handler> next, http::ResponseWriter& w,
                            http::Request& r) {
  static const Tracer tracer{std::string(kInstrumentationName)};
  auto [ctx, span] = tracer.Start(r.ctx, r.method + " " + r.path);
  if (span.IsRecording()) {
    span.SetAttribute("http.method", r.method);
    span.SetAttribute("http.target", r.target);
  }
  Context outer = std::exchange(r.ctx, ctx);
  metrics::StatusWriter sw(w);
  try {
    co_await (*next)(sw, r);
  } catch (...) {
    span.SetStatus(StatusCode::kError, "handler ended abnormally");
    span.End();
    r.ctx = outer;
    throw;
  }
  r.ctx = outer;
  FinishSpan(span, sw, r);
}

}  // namespace

http::Handler WrapHandler(http::Handler handler) {
  auto next = std::make_shared<const http::Handler>(std::move(handler));
  return [next](http::ResponseWriter& w, http::Request& r) { return ServeTraced(next, w, r); };
}

Result<http::Handler> WrapHandlerWithMetrics(metrics::Registry& registry, http::Handler handler) {
  auto scrape = metrics::InstrumentMetricHandler(registry, metrics::HandlerFor(registry));
  if (!scrape.ok()) return scrape.error();
  auto measured = metrics::NewInstrumentedHandler(registry, std::move(handler));
  if (!measured.ok()) return measured.error();
  http::Handler traced = WrapHandler(measured->handler);
  return http::SimpleMux("/metrics", std::move(*scrape), std::move(traced));
}

http::Handler WrapHandlerWithMetrics(http::Handler handler) {
  auto h = WrapHandlerWithMetrics(metrics::ServiceRegistry(), std::move(handler));
  if (!h.ok())
    log::Logger::WithFields(false, "setup", "")
        .Fatalf("failed to register the request metrics: %v", h.error());
  return *h;
}

}  // namespace nalu::tracing
