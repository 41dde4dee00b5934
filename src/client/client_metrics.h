// The metrics of outgoing HTTP requests: latency until the reply's headers
// and request count by status code and method, requests in flight, and the
// latency of each connection event by host and event.
//
// The service registers them once per process on its registry (Process());
// every client built afterwards shares them. Safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>

#include "observe/metrics/family.h"
#include "observe/metrics/registry.h"
#include "util/result.h"

namespace nalu::client {

struct ClientMetrics {
  std::shared_ptr<metrics::HistogramVec> duration;  // httpclient_request_duration_seconds
  std::shared_ptr<metrics::HistogramVec> segments;  // httpclient_request_duration_segment_seconds
  std::shared_ptr<metrics::CounterVec> requests;    // httpclient_requests_total
  std::shared_ptr<metrics::GaugeVec> inflight;      // httpclient_requests_inflight

  // Creates the four metrics and registers them on `registry`; fails,
  // registering none, when one of the names is taken there.
  static Result<std::shared_ptr<ClientMetrics>> Register(metrics::Registry& registry);
  // The metrics on the service registry, registered on the first call; a
  // failed registration ends the process.
  static std::shared_ptr<ClientMetrics> Process();
};

// The `event` label values of httpclient_request_duration_segment_seconds.
namespace event {
inline constexpr std::string_view kDNSStart = "dns_start";
inline constexpr std::string_view kDNSDone = "dns_done";
inline constexpr std::string_view kConnectStart = "connect_start";
inline constexpr std::string_view kConnectDone = "connect_done";
inline constexpr std::string_view kTLSHandshakeStart = "tls_handshake_start";
inline constexpr std::string_view kTLSHandshakeDone = "tls_handshake_done";
inline constexpr std::string_view kWroteHeaders = "wrote_headers";
inline constexpr std::string_view kWait100Continue = "wait_100_continue";
inline constexpr std::string_view kGot100Continue = "got_100_continue";
inline constexpr std::string_view kWroteRequest = "wrote_request";
inline constexpr std::string_view kFirstResponseByte = "first_response_byte";
}  // namespace event

}  // namespace nalu::client
