/*
 * Wraps an HTTP handler so that each request that finishes normally is measured by status code and
 * method. NewInstrumentedHandler creates and registers the metrics, then hands them to a shared
 * MeteredHandler. Each request runs the Serve coroutine, which raises the in-flight gauge, awaits
 * the inner handler through a StatusWriter, and only then looks up the children for the final
 * status. If the inner handler throws, just the gauge is touched, because the code after the await
 * is not reached.
 */
#include "observe/metrics/instrumented_handler.h"

#include <array>
#include <atomic>
#include <chrono>
#include <string>

#include "observe/metrics/exemplars.h"
#include "observe/metrics/service_registry.h"
#include "observe/metrics/status_writer.h"
#include "util/ascii.h"
#include "util/format.h"

namespace nalu::metrics {

namespace {

using boost::asio::awaitable;

// The position of a name is also its column in the child table, and kUnknownMethod is one extra
// column after the last name.
constexpr std::array<std::string_view, 10> kMethods = {
    "get", "put", "head", "post", "delete", "connect", "options", "notify", "trace", "patch"};
constexpr size_t kUnknownMethod = kMethods.size();

// Compares without allocating. "GET" matches because each lower-case letter is shifted to its
// capital ('g' - 'a' + 'A' is 'G'); "Get" matches neither form and gives kUnknownMethod. The
// length check comes first so that m[j] and lower[j] stay in range.
size_t MethodIndex(std::string_view m) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    std::string_view lower = kMethods[i];
    if (m.size() != lower.size()) continue;
    if (m == lower) return i;
    bool upper = true;
    for (size_t j = 0; j < m.size() && upper; ++j) upper = m[j] == lower[j] - 'a' + 'A';
    if (upper) return i;
  }
  return kUnknownMethod;
}

// The four labelled children of one (code, method) pair.
struct Children {
  // These pointers do not own the metrics. The families do, and MeteredHandler keeps the families
  // alive through its shared pointers.
  Histogram* duration;
  Histogram* request_size;
  Histogram* response_size;
  Counter* requests_total;
};

// The inner handler with the meters that measure it, shared by every request
// of one InstrumentedHandler: the families and a lock-free table of their
// children for codes 100..999.
class MeteredHandler {
 public:
  MeteredHandler(const InstrumentedHandler& h, http::Handler inner)
      : duration_(h.duration),
        request_size_(h.request_size),
        response_size_(h.response_size),
        requests_total_(h.requests_total),
        in_flight_(&h.in_flight->WithLabelValues({})),
        in_flight_family_(h.in_flight),
        inner_(std::move(inner)) {
    // A null slot means that this pair has not been looked up yet.
    for (auto& slot : table_) slot.store(nullptr, std::memory_order_relaxed);
  }
  // Frees the small pointer structs, not the metrics. Relaxed loads are enough because each
  // running Serve holds a shared pointer, so none is left when this runs.
  ~MeteredHandler() {
    for (auto& slot : table_) delete slot.load(std::memory_order_relaxed);
  }
  MeteredHandler(const MeteredHandler&) = delete;
  MeteredHandler& operator=(const MeteredHandler&) = delete;

  const http::Handler& inner() const { return inner_; }
  Gauge& in_flight() const { return *in_flight_; }

  // The first request for a pair asks the families for its children and publishes them; later ones
  // need one atomic load. Codes outside the table, such as 1000, go through the families each
  // time.
  Children Lookup(int code, size_t method) const {
    const bool tabled = code >= kMinCode && code <= kMaxCode;
    std::atomic<Children*>* slot = nullptr;
    if (tabled) {
      // Rows are codes and columns are methods, 11 per row: 404 with "get" is (404 - 100) * 11 + 0
      // = 3344.
      slot = &table_[size_t(code - kMinCode) * (kUnknownMethod + 1) + method];
      // The acquire pairs with the release in the exchange below, so the pointers inside the
      // struct are visible once the slot is non-null.
      if (Children* c = slot->load(std::memory_order_acquire)) return *c;
    }
    const std::string code_text = std::to_string(code);
    const std::string_view m = method == kUnknownMethod ? "unknown" : kMethods[method];
    Children fresh{&duration_->WithLabelValues({code_text, m}),
                   &request_size_->WithLabelValues({code_text, m}),
                   &response_size_->WithLabelValues({code_text, m}),
                   &requests_total_->WithLabelValues({code_text, m})};
    if (tabled) {
      auto* c = new Children(fresh);
      Children* expected = nullptr;
      // When two threads miss together, one wins the slot and the other deletes its copy. Both
      // copies point to the same children, so returning fresh is right either way.
      if (!slot->compare_exchange_strong(expected, c, std::memory_order_acq_rel)) delete c;
    }
    return fresh;
  }

 private:
  static constexpr int kMinCode = 100;
  static constexpr int kMaxCode = 999;

  std::shared_ptr<HistogramVec> duration_, request_size_, response_size_;
  std::shared_ptr<CounterVec> requests_total_;
  Gauge* in_flight_;  // owned by in_flight_family_
  std::shared_ptr<GaugeVec> in_flight_family_;
  http::Handler inner_;
  // Mutable because Lookup fills it through a pointer to const; 900 codes times 11 columns make
  // 9900 slots.
  mutable std::array<std::atomic<Children*>, (kMaxCode - kMinCode + 1) * (kUnknownMethod + 1)>
      table_;
};

// The shared pointer is taken by value so that the coroutine frame keeps the meters alive across
// suspension. w and r are references and must outlive the coroutine.
awaitable<void> Serve(std::shared_ptr<const MeteredHandler> metered, http::ResponseWriter& w,
                      http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  // Decrements on every way out, also when the inner handler throws.
  struct InFlight {
    Gauge* g;
    void Done() {
      if (g) g->Dec();
      // Clearing the pointer makes a second call harmless: the destructor runs after the explicit
      // Done below and must not decrement again.
      g = nullptr;
    }
    ~InFlight() { Done(); }
  } in_flight{&metered->in_flight()};
  in_flight.g->Inc();

  StatusWriter sw(w);
  co_await metered->inner()(sw, r);

  // Innermost measurement first: reply size, request size, counter, the
  // in-flight gauge, then the duration.
  const Children c = metered->Lookup(sw.final_status(), MethodIndex(r.method));
  const SpanContext& sc = r.ctx.span();
  observeWithTrace(*c.response_size, double(sw.bytes_written()), sc);
  observeWithTrace(*c.request_size, double(approximateRequestSize(r)), sc);
  c.requests_total->Inc();
  in_flight.Done();
  // A steady clock keeps wall-clock adjustments out of the duration.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  observeWithTrace(*c.duration, elapsed.count(), sc);
}

}  // namespace

// The result points to a string literal, so it stays valid after the argument is gone.
std::string_view sanitizeMethod(std::string_view method) {
  size_t i = MethodIndex(method);
  return i == kUnknownMethod ? "unknown" : kMethods[i];
}

// A non-empty query adds one byte for the "?": "/a" with "b=1" counts 2 + 1 + 3. The body counts
// by its declared length, not by bytes read, and adds nothing when no length is known.
uint64_t approximateRequestSize(const http::Request& r) {
  // The length of r.URLText(), without building it.
  uint64_t s = r.path.size() + (r.raw_query.empty() ? 0 : 1 + r.raw_query.size());
  s += r.method.size() + r.proto.size();
  for (const auto& [name, value] : r.headers.fields()) {
    // The host is counted once, below, as a server sees it apart from the headers.
    if (util::EqualFold(name, "Host")) continue;
    s += name.size() + value.size();
  }
  s += r.host.size();
  if (r.content_length) s += *r.content_length;
  return s;
}

Result<InstrumentedHandler> NewInstrumentedHandler(Registry& registry, http::Handler inner) {
  InstrumentedHandler h;
  h.duration = NewHistogramVec("http_request_duration_seconds",
                               "Histogram of latencies for incoming requests.", {"code", "method"},
                               RequestTimeBuckets());
  h.request_size = NewHistogramVec("http_request_size_bytes", "Histogram of request sizes.",
                                   {"code", "method"}, ByteBuckets());
  h.response_size = NewHistogramVec("http_response_size_bytes", "Histogram of response sizes.",
                                    {"code", "method"}, ByteBuckets());
  h.requests_total = NewCounterVec("http_requests_total", "Total number of HTTP requests served.",
                                   {"code", "method"});
  h.in_flight =
      NewGaugeVec("http_requests_in_flight", "Current number of active HTTP requests.", {});
  for (std::shared_ptr<Collector> c : std::initializer_list<std::shared_ptr<Collector>>{
           h.duration, h.request_size, h.response_size, h.requests_total, h.in_flight}) {
    Status s = registry.Register(c);
    // The first failed registration ends the build with its error, before any handler exists.
    if (!s.ok()) return s.error();
  }
  auto metered = std::make_shared<const MeteredHandler>(h, std::move(inner));
  // The lambda holds the shared state, so copies of the returned struct use the same child table.
  h.handler = [metered](http::ResponseWriter& w, http::Request& r) { return Serve(metered, w, r); };
  return h;
}

}  // namespace nalu::metrics
