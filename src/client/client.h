// The outgoing HTTP client: libcurl driven by the caller's io_context.
//
// A request is a coroutine on the caller's executor; the transfer runs in
// the curl multi handle of that io_context (one per io_context, kept as an
// Asio service and driven through curl's socket and timer callbacks with
// Asio descriptors and a timer on a strand), so no thread waits on the
// network. Settings are fixed: connect time-out 30 s, TCP keep-alive 30 s,
// at most 100 idle connections (curl caps them per multi handle, not per
// host), idle connections reused for 5400 s, TLS handshake time-out 10 s,
// 1 s wait for "100 Continue", no overall time-out, proxies from the
// environment (proxy.h), redirects not followed, and only http and https.
// Every request is measured (client_metrics.h) and traced under a client
// span "<METHOD> <host:port>". Reply bodies are read through a
// TimeoutReader: each read must deliver within the chunk time-out (10 s).
//
// HTTPClient is safe for concurrent requests from any thread and any
// io_context; a TimeoutReader is for one reader at a time. SyncClient
// offers the same from a plain thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client_metrics.h"
#include "client/proxy.h"
#include "util/context.h"
#include "util/result.h"

namespace nalu::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HeaderList headers;
  std::string body;
  // Cancelling it (or its deadline) aborts the request and its body.
  Context ctx;
};

namespace internal {
class Transfer;
struct ClientShared;
}  // namespace internal

// The reply body. Read delivers bytes as they arrive; each call fails with
// "timeout reading chunk" when nothing arrives within the chunk time-out
// (and a call that finds another one still running with "timeout queuing
// write buffer"); after the first error or the end of the body every read
// reports end of body at once. Bytes are copied into the caller's buffer
// only before a read returns. Close ends the transfer; it may be called
// more than once, from any thread, and the destructor calls it.
class TimeoutReader {
 public:
  // The empty-body marker: end of body at once, nothing to close.
  TimeoutReader() = default;
  explicit TimeoutReader(std::shared_ptr<internal::Transfer> transfer);
  TimeoutReader(TimeoutReader&&) noexcept = default;
  TimeoutReader& operator=(TimeoutReader&& other) noexcept;
  ~TimeoutReader();

  bool empty() const { return transfer_ == nullptr; }

  // Reads up to `buffer.size()` bytes (at least one unless `buffer` is
  // empty). End of body is an error for which IsEndOfBody holds.
  boost::asio::awaitable<Result<size_t>> Read(std::span<char> buffer);
  // Reads what is left of the body, up to `limit` bytes (more is an error).
  boost::asio::awaitable<Result<std::string>> ReadAll(size_t limit = 64 << 20);
  Status Close();

 private:
  std::shared_ptr<internal::Transfer> transfer_;
};

bool IsEndOfBody(const Error& e);

struct Response {
  int status = 0;
  HeaderList headers;  // as received, in order
  TimeoutReader body;

  // The first value of header `name` (any letter case), or empty.
  std::string_view Header(std::string_view name) const;
};

struct ClientOptions {
  bool skip_verify = false;  // accept any TLS certificate
  bool cookie_jar = false;   // keep cookies in memory for the client's lifetime
  std::chrono::milliseconds chunk_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(10);
  ProxyConfig proxy;                       // see ProxyConfig::FromEnvironment
  std::shared_ptr<ClientMetrics> metrics;  // required
};

class HTTPClient {
 public:
  // Logs the proxies in use ("using http proxy: %v", "using https proxy:
  // %v", passwords redacted) at info level.
  explicit HTTPClient(ClientOptions options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends `request` and returns once the reply's headers have arrived.
  // Must be awaited on an executor of an io_context. Fails on an invalid
  // request (method, URL or header with forbidden characters) and on
  // transport errors; any status code is a reply.
  boost::asio::awaitable<Result<Response>> Do(Request request);

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<internal::ClientShared> shared_;
};

// The service's clients: proxies from the environment, metrics on the
// service registry (registered once per process, shared by all clients).
std::shared_ptr<HTTPClient> NewHTTPClientNoJar(bool skip_verify);
// The same with an in-memory cookie store.
std::shared_ptr<HTTPClient> NewHTTPClient(bool skip_verify);

// The client for a plain thread: each call runs a private io_context on
// the calling thread until the call is done. One thread at a time; a body
// keeps the io_context alive and may outlive the SyncClient.
class SyncClient {
 public:
  explicit SyncClient(std::shared_ptr<HTTPClient> client);

  class Body {
   public:
    Result<size_t> Read(std::span<char> buffer);
    Result<std::string> ReadAll(size_t limit = 64 << 20);
    Status Close() { return reader_.Close(); }
    bool empty() const { return reader_.empty(); }

   private:
    friend class SyncClient;
    std::shared_ptr<boost::asio::io_context> io_;
    TimeoutReader reader_;  // after io_: closed before it goes
  };
  struct SyncResponse {
    int status = 0;
    HeaderList headers;
    Body body;
  };
  Result<SyncResponse> Do(Request request);

 private:
  std::shared_ptr<HTTPClient> client_;
  std::shared_ptr<boost::asio::io_context> io_;
};

}  // namespace nalu::client
