/*
 * Answers a metrics scrape in two layers. The inner handler gathers the registry, encodes
 * everything into one string in the negotiated format and compresses it when asked; no status or
 * body is sent before that succeeds, so a failure can still become a 500. The outer layer wraps a
 * handler with an in-flight gauge and a counter by status code. The default handler stacks both
 * over one registry, so a scrape also shows the scrape metrics themselves.
 */
#include "observe/metrics/metrics_handler.h"

#include <zlib.h>

#include <string>

#include "observe/metrics/exposition.h"
#include "observe/metrics/family.h"
#include "observe/metrics/service_registry.h"
#include "observe/metrics/status_writer.h"
#include "util/logging.h"

namespace nalu::metrics {

namespace {

using boost::asio::awaitable;

bool Gzip(std::string_view in, std::string& out) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // Sized for the worst case, because deflate runs once with Z_FINISH and has no loop to supply
  // more output space.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Any other code means the stream was not finished, and the caller must not send it.
  return rc == Z_STREAM_END;
}

awaitable<void> HttpError(http::ResponseWriter& w, std::string msg) {
  // The error body is plain text, so a content encoding set earlier must not describe it. Headers
  // have to be settled before WriteHeader.
  w.header().Del("Content-Encoding");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(500);
  msg += '\n';
  (void)co_await w.Write(msg);
}

awaitable<void> ServeRegistry(Registry* registry, http::ResponseWriter& w, http::Request& r) {
  auto families = registry->Gather();
  if (!families.ok()) {
    co_await HttpError(
        w, "An error has occurred while serving metrics:\n\n" + families.error().message());
    co_return;
  }
  const ExpositionFormat format = NegotiateFormat(r.headers.Get("Accept"));
  std::string body;
  Encode(format, *families, body);
  w.header().Set("Content-Type", ContentType(format));
  if (AcceptsGzip(r.headers.Get("Accept-Encoding"))) {
    std::string zipped;
    if (!Gzip(body, zipped)) {
      co_await HttpError(w, "An error has occurred while serving metrics:\n\ngzip failed");
      co_return;
    }
    w.header().Set("Content-Encoding", "gzip");
    body = std::move(zipped);
  }
  // A failed write means the scraper went away; nothing is left to answer.
  (void)co_await w.Write(body);
}

// Shared by all requests through one instrumented handler. `inflight` points into the gauge
// family, so `inflight_family` is held beside it to keep that gauge alive.
struct CountedScrape {
  std::shared_ptr<CounterVec> counter;
  Gauge* inflight;  // owned by the registered gauge family
  std::shared_ptr<GaugeVec> inflight_family;
  http::Handler next;
};

// Takes the state by value: the coroutine frame then owns a reference while it is suspended.
awaitable<void> ServeCounted(std::shared_ptr<const CountedScrape> s, http::ResponseWriter& w,
                             http::Request& r) {
  Gauge& g = *s->inflight;
  g.Inc();
  // Decrements on every way out, including an exception from the wrapped handler.
  struct Dec {
    Gauge& g;
    ~Dec() { g.Dec(); }
  } dec{g};
  StatusWriter sw(w);
  co_await s->next(sw, r);
  s->counter->WithLabelValues({std::to_string(sw.final_status())}).Inc();
}

// The family `name` from an earlier registration, or a fresh one registered now.
template <class F>
Result<std::shared_ptr<F>> RegisterOrReuse(Registry& registry, std::shared_ptr<F> fresh) {
  // Tries to register first and looks up the name only on refusal. Reuse needs the same family
  // type and the same label names in the same order; a gauge found where a counter is wanted casts
  // to null, and the registration error is returned.
  Status s = registry.Register(fresh);
  if (s.ok()) return fresh;
  if (auto existing = std::dynamic_pointer_cast<F>(registry.Find(fresh->name()));
      existing && existing->label_names() == fresh->label_names())
    return existing;
  return s.error();
}

}  // namespace

http::Handler ScrapeHandlerFor(Registry& registry) {
  Registry* reg = &registry;
  return [reg](http::ResponseWriter& w, http::Request& r) { return ServeRegistry(reg, w, r); };
}

Result<http::Handler> InstrumentMetricHandler(Registry& registry, http::Handler handler) {
  auto counter = RegisterOrReuse(
      registry, NewCounterVec("promhttp_metric_handler_requests_total",
                              "Total number of scrapes by HTTP status code.", {"code"}));
  if (!counter.ok()) return counter.error();
  // Touching each child creates it at 0, so the series exist before the first scrape ends.
  for (std::string_view code : {"200", "500", "503"}) (*counter)->WithLabelValues({code});
  auto inflight =
      RegisterOrReuse(registry, NewGaugeVec("promhttp_metric_handler_requests_in_flight",
                                            "Current number of scrapes being served.", {}));
  if (!inflight.ok()) return inflight.error();
  auto state = std::make_shared<const CountedScrape>(
      CountedScrape{*counter, &(*inflight)->WithLabelValues({}), *inflight, std::move(handler)});
  return http::Handler(
      [state](http::ResponseWriter& w, http::Request& r) { return ServeCounted(state, w, r); });
}

http::Handler DefaultHandler() {
  Registry& reg = ServiceRegistry();
  auto h = InstrumentMetricHandler(reg, ScrapeHandlerFor(reg));
  if (!h.ok())
    log::Logger::WithFields(false, "setup", "")
        .Fatalf("failed to register the scrape handler metrics: %v", h.error());
  return *h;
}

}  // namespace nalu::metrics
