// One accepted HTTP/1.1 connection, plain or TLS, and the state that the
// server shares with its connections.
//
// A connection is a coroutine on an executor that runs its handlers one at
// a time (a strand, or a context run by one thread): it reads a request
// (bodies up to the server's limit), runs the handler, sends the response,
// and repeats while keep-alive allows; pipelined requests are therefore
// answered in order. While a handler runs, a read on the socket notices a
// client that goes away and cancels the request's context. Requests that
// are malformed or framed other than RequestParser allows get a plain-text
// 400 (431, 413, 501) before any handler runs, and the connection is closed.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/handler.h"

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

// Shared by a server and its connections; outlives both (shared_ptr).
// The handler and limits are read-only; the set of live connections is
// guarded by its own mutex.
class ServerState {
 public:
  ServerState(Handler handler, uint64_t max_body_bytes,
              std::shared_ptr<boost::asio::ssl::context> tls)
      : handler_(std::move(handler)), max_body_bytes_(max_body_bytes), tls_(std::move(tls)) {}

  const Handler& handler() const { return handler_; }
  uint64_t max_body_bytes() const { return max_body_bytes_; }
  boost::asio::ssl::context* tls() const { return tls_.get(); }

  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  void set_shutting_down() { shutting_down_.store(true, std::memory_order_release); }

  // Registers a live connection; returns its key for Remove.
  uint64_t Add(std::weak_ptr<ConnectionBase> conn);
  void Remove(uint64_t key);
  // The live connections at this moment.
  std::vector<std::shared_ptr<ConnectionBase>> Snapshot();
  size_t Count();

 private:
  const Handler handler_;
  const uint64_t max_body_bytes_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<ConnectionBase>> conns_;  // guarded by mu_
  uint64_t next_key_ = 0;                                              // guarded by mu_
};

// Starts serving `socket`, whose executor must run the connection's
// handlers one at a time (a strand, or an io_context run by one thread):
// TLS when the state has a TLS context, plain otherwise.
void StartConnection(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket);

}  // namespace nalu::http
