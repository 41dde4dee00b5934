/*
 * Runs a handler inside a server span when a tracer provider is installed, and calls it directly
 * when none is. ServeTraced puts the span's context into the request and serves through a
 * StatusWriter that notes status and size. It then gives the request its former context back, and
 * FinishSpan writes the results to the span and ends it.
 */
#include "observe/tracing/wrap_handler.h"

#include <memory>
#include <string>

#include "observe/metrics/status_writer.h"
#include "observe/tracing/tracer.h"

namespace nalu::tracing {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kInstrumentationName = "nalu-usage-server/http";

void FinishSpan(Span& span, const metrics::StatusWriter& sw, const http::Request& r) {
  span.SetAttribute("http.status_code", int64_t{sw.final_status()});
  if (r.content_length)
    span.SetAttribute("http.request_content_length", int64_t(*r.content_length));
  span.SetAttribute("http.response_content_length", int64_t(sw.bytes_written()));
  if (sw.final_status() >= 500) span.SetStatus(StatusCode::kError);
  span.End();
}

// Takes `next` by value so that the coroutine frame shares ownership of the handler while
// suspended; `w` and `r` are references and must outlive the call.
awaitable<void> ServeTraced(std::shared_ptr<const http::Handler> next, http::ResponseWriter& w,
                            http::Request& r) {
  static const Tracer tracer{std::string(kInstrumentationName)};
  auto [ctx, span] = tracer.StartNamed(r.ctx, [&r] { return r.method + " " + r.path; });
  if (span.IsRecording()) {
    span.SetAttribute("http.method", r.method);
    span.SetAttribute("http.target", r.target);
  }
  Context outer = std::exchange(r.ctx, ctx);
  metrics::StatusWriter sw(w);
  try {
    co_await (*next)(sw, r);
  } catch (...) {
    // An exception skips FinishSpan, so the span is failed and ended here, without status code or
    // sizes, before the caller sees the exception.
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
  // The provider is looked up per request, so one installed later also applies to handlers already
  // built.
  return [next](http::ResponseWriter& w, http::Request& r) {
    // Under the default provider a span records nothing: serve the request
    // without one, and without a coroutine frame of this layer's own.
    if (!TracerProviderInstalled()) return (*next)(w, r);
    return ServeTraced(next, w, r);
  };
}

}  // namespace nalu::tracing
