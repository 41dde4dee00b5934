// One request on a curl easy handle, from the request headers to the end of
// the reply body: header parsing, the body buffer behind TimeoutReader,
// the request metrics, connection events and the client span. Lives on the
// strand of its CurlMulti; every method below runs there. Internal to the
// client.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "client/client.h"
#include "client/curl_multi.h"
#include "client/waiter.h"
#include "observe/tracing/tracer.h"

namespace nalu::client::internal {

// What a transfer needs of its client; shared, so a transfer may outlive
// the HTTPClient.
struct ClientShared {
  ClientOptions options;
  // One lock per kind of data in `share`, as curl may hold two at once.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  CURLSH* share = nullptr;  // cookie store, or null
  ~ClientShared();
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Clock = std::chrono::steady_clock;

  // Prepares the easy handle; fails on a request that cannot be sent.
  static Result<std::shared_ptr<Transfer>> New(std::shared_ptr<ClientShared> client,
                                               Request request);
  ~Transfer();

  CURL* easy() const { return easy_; }
  // Valid once started.
  const CurlMulti::Strand& strand() const { return *strand_; }

  // Starts the transfer on `multi`; `w` gets the reply once its headers
  // are in, or the error.
  void Start(CurlMulti* multi, Waiter<Response> w);
  // Curl is done with the transfer (CURLE_OK or the error).
  void Finished(CURLcode code, const char* detail);
  // The multi handle went away with the io_context.
  void Detached();

  // TimeoutReader's operations.
  void Read(std::span<char> buffer, Waiter<size_t> w);
  void Close();
  // Any thread: true the first time only.
  bool RequestClose() { return !close_requested_.exchange(true); }

 private:
  struct ReadOp {
    uint64_t id = 0;
    std::span<char> buffer;
    std::optional<Waiter<size_t>> waiter;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool queued = true;  // waiting for an earlier read to finish
  };

  Transfer(std::shared_ptr<ClientShared> client, Request request);
  Status Setup();

  static size_t OnHeader(char* data, size_t size, size_t n, void* userp);
  static size_t OnBody(char* data, size_t size, size_t n, void* userp);
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp);
  static int OnResolverStart(void*, void*, void* userp);
  static curl_socket_t OnOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* addr);
  static CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* userp);
  static int OnPrereq(void* userp, char*, char*, int, int);

  void HeadersDone();
  void End(std::optional<Error> err);
  void Fail(Error e);  // aborts the transfer with `e`
  void Abort();        // stops curl, if it still runs
  void ReadTimeout(uint64_t id);
  Error TransferError(CURLcode code, const char* detail) const;
  void ServeReads();
  void CompleteRead(ReadOp& op, Result<size_t> r);
  void Unpause();

  // Metrics and events.
  double Since() const;
  void Event(std::string_view name, double seconds);
  void Event(std::string_view name) { Event(name, Since()); }
  double CurlTime(CURLINFO info) const;
  void ConnectionTimings();  // connect_done and tls_handshake_done, once known
  void EndRequest(std::optional<int> status, const Error* err);

  std::shared_ptr<ClientShared> client_;
  Request request_;
  CurlMulti* multi_ = nullptr;
  std::optional<CurlMulti::Strand> strand_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string proxy_;
  std::string host_port_;  // host label and span name part
  std::string redacted_url_;
  bool connect_host_is_ip_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Reply.
  std::optional<Waiter<Response>> reply_waiter_;
  int status_ = 0;
  HeaderList headers_;
  bool headers_done_ = false;
  bool running_ = false;
  bool finished_ = false;
  std::optional<Error> final_error_;  // how the body ended, when not cleanly

  // Body, behind TimeoutReader.
  std::string buffer_;
  size_t buffer_pos_ = 0;
  bool paused_ = false;
  bool reader_done_ = false;
  bool closed_ = false;
  std::deque<std::unique_ptr<ReadOp>> reads_;  // front is the active one
  uint64_t next_read_id_ = 0;
  std::atomic<bool> close_requested_{false};

  // Measuring.
  Clock::time_point start_;
  tracing::Span span_;
  Context span_ctx_;
  Context::Registration cancel_reg_;
  std::unique_ptr<boost::asio::steady_timer> tls_timer_;
  std::unique_ptr<boost::asio::steady_timer> deadline_timer_;
  bool inflight_ = false;
  bool dns_started_ = false, dns_done_ = false, connecting_ = false, connected_ = false;
  bool tls_started_ = false, tls_done_ = false, wrote_headers_ = false, wrote_request_ = false;
  bool first_byte_ = false, expect_continue_ = false;
  size_t body_sent_ = 0;
};

}  // namespace nalu::client::internal
