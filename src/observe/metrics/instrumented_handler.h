// The HTTP request metrics around a handler: duration, in-flight count,
// request counter, request size and reply size, by status code and method.
// Built once; serves concurrent requests (the metrics are atomic).
#pragma once

#include <memory>
#include <string_view>

#include "http/handler.h"
#include "observe/metrics/family.h"
#include "observe/metrics/registry.h"
#include "util/result.h"

namespace nalu::metrics {

struct InstrumentedHandler {
  std::shared_ptr<HistogramVec> duration;       // http_request_duration_seconds
  std::shared_ptr<HistogramVec> request_size;   // http_request_size_bytes
  std::shared_ptr<HistogramVec> response_size;  // http_response_size_bytes
  std::shared_ptr<CounterVec> requests_total;   // http_requests_total
  std::shared_ptr<GaugeVec> in_flight;          // http_requests_in_flight
  http::Handler handler;                        // the inner handler under all five

  // Serves the request through `handler`.
  boost::asio::awaitable<void> operator()(http::ResponseWriter& w, http::Request& r) const {
    return handler(w, r);
  }
};

// Creates and registers the five HTTP metrics on `registry` and builds the
// measured chain around `inner`. Fails when a name is taken there.
Result<InstrumentedHandler> NewInstrumentedHandler(Registry& registry, http::Handler inner);

// The `method` label: the ten known methods in all capitals or all lower
// case give the lower-case name, anything else "unknown".
std::string_view sanitizeMethod(std::string_view method);

// The approximate size of a request as it came over the wire (URL, method,
// protocol, header names and values, host, declared body length).
uint64_t approximateRequestSize(const http::Request& r);

}  // namespace nalu::metrics
