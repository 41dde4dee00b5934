#include "client/client_metrics.h"

#include "observe/metrics/service_registry.h"
#include "util/logging.h"

namespace nalu::client {

namespace {
constexpr char kLatencyHelp[] = "Histogram of latencies for outgoing requests.";
}  // namespace

Result<std::shared_ptr<ClientMetrics>> ClientMetrics::Register(metrics::Registry& registry) {
  auto m = std::make_shared<ClientMetrics>();
  m->duration = metrics::NewHistogramVec("httpclient_request_duration_seconds", kLatencyHelp,
                                         {"code", "method"}, metrics::RequestTimeBuckets());
  m->segments =
      metrics::NewHistogramVec("httpclient_request_duration_segment_seconds", kLatencyHelp,
                               {"host", "event"}, metrics::RequestTimeBuckets());
  m->requests = metrics::NewCounterVec(
      "httpclient_requests_total", "Number of outgoing HTTP requests sent.", {"code", "method"});
  m->inflight = metrics::NewGaugeVec("httpclient_requests_inflight",
                                     "Current number of active outgoing HTTP requests.", {});
  for (const char* name :
       {"httpclient_request_duration_seconds", "httpclient_request_duration_segment_seconds",
        "httpclient_requests_total", "httpclient_requests_inflight"}) {
    if (registry.Find(name)) {
      return Error(std::string("duplicate metrics collector registration attempted: ") + name);
    }
  }
  for (std::shared_ptr<metrics::Collector> c :
       std::initializer_list<std::shared_ptr<metrics::Collector>>{m->duration, m->segments,
                                                                  m->requests, m->inflight}) {
    if (Status s = registry.Register(c); !s.ok()) return s.error();
  }
  return m;
}

std::shared_ptr<ClientMetrics> ClientMetrics::Process() {
  static const std::shared_ptr<ClientMetrics> metrics = [] {
    Result<std::shared_ptr<ClientMetrics>> r = Register(metrics::ServiceRegistry());
    if (!r.ok()) {
      log::Logger::WithFields(false, "init", "")
          .Fatalf("failed to register the HTTP client metrics: %s", r.error());
    }
    return *r;
  }();
  return metrics;
}

}  // namespace nalu::client
