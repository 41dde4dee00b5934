// What a server shares with its connections: the handler and limits, the
// TLS context that new connections start from, the registry of live
// connections, and the signal that the last one ended after shutdown began.
//
// Thread-safety: every method may be called from any thread. The handler
// and limits are read-only; the TLS context, the registry and the signal
// are guarded by a mutex.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "http/handler.h"
#include "util/mutex.h"

namespace nalu::http {

// What the server may do to a live connection; both calls are thread-safe.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection if it is waiting for the next request.
  virtual void CloseIfIdle() = 0;
  // Closes the connection whatever it is doing.
  virtual void Abort() = 0;
};

// Signals the server that its last connection ended after shutdown began.
using AllClosedSignal =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Shared by a server and its connections; outlives both (shared_ptr), so
// it holds no I/O object that could outlive its io_context.
class ServerState {
 public:
  // Time-outs of a connection; zero means none (see ServerOptions).
  struct Timeouts {
    std::chrono::steady_clock::duration header{0};
    std::chrono::steady_clock::duration idle{0};
    // A write that makes no progress for this long closes the connection.
    std::chrono::steady_clock::duration send{0};
  };

  // Without a TLS context until set_tls.
  ServerState(Handler handler, uint64_t max_body_bytes, Timeouts timeouts)
      : handler_(std::move(handler)), max_body_bytes_(max_body_bytes), timeouts_(timeouts) {}

  const Handler& handler() const { return handler_; }
  uint64_t max_body_bytes() const { return max_body_bytes_; }
  // The context that new TLS connections start from; null for plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls();
  // Replaces the TLS context for connections accepted from now on; open
  // ones keep theirs.
  void set_tls(std::shared_ptr<boost::asio::ssl::context> tls);
  const Timeouts& timeouts() const { return timeouts_; }

  // Whether BeginShutdown was called.
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  // The server's signal, for as long as the server lives (null after).
  void set_all_closed_signal(AllClosedSignal* signal);
  // Registers a live connection; returns its key for Remove.
  uint64_t Add(std::weak_ptr<ConnectionBase> conn);
  // Unregisters; when shutdown began and none is left, sends the signal.
  void Remove(uint64_t key);
  // Marks the shutdown (sending the signal if no connection is left);
  // returns the live connections at this moment.
  std::vector<std::shared_ptr<ConnectionBase>> BeginShutdown();
  // How many connections are registered now.
  size_t Count();

 private:
  void SignalIfAllClosed() REQUIRES(mu_);

  const Handler handler_;
  const uint64_t max_body_bytes_;
  const Timeouts timeouts_;
  std::atomic<bool> shutting_down_{false};  // written under mu_
  Mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> tls_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::weak_ptr<ConnectionBase>> conns_ GUARDED_BY(mu_);
  uint64_t next_key_ GUARDED_BY(mu_) = 0;
  AllClosedSignal* all_closed_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace nalu::http
