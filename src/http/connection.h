// One accepted HTTP/1.1 connection, plain or TLS, and the state that the
// server shares with its connections.
//
// A connection is one coroutine on one single-threaded io_context (a worker
// of the server's IoPool), which it never leaves: it reads a request
// (bodies up to the server's limit), runs the handler, sends the response,
// and repeats while keep-alive allows; pipelined requests are therefore
// answered in order. While a handler runs with nothing of the next request
// read yet, a read races it: bytes that arrive are kept for the next
// request, and a client that goes away cancels the request's context. That
// read ends with the handler. Requests that are malformed or framed other
// than RequestParser allows get a plain-text 400 (431, 413, 501) before any
// handler runs, and the connection is closed. With a header or idle
// time-out set, a timer closes the connection when a header block takes too
// long or no request comes, and with a send time-out when the client takes
// no byte of a reply for that long; without any, no timer exists. Between
// requests a connection keeps only small buffers: the read buffer, the
// parsed message and the reply's buffers are given back when they grew
// for a large request, and a plain connection waits for its next request
// without any read buffer at all.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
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
// it holds no I/O object that could outlive its io_context. The handler
// and limits are read-only; the TLS context (replaced when the server
// reloads its files), the set of live connections and the server's signal
// are guarded by a mutex.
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

// Answers a connection beyond the server's limit and closes it, on the
// socket's executor: a plain connection gets "503 Service Unavailable"
// with Retry-After and the text "too many connections: this server serves
// at most <limit> at once" (a TLS one is closed without a word, as nothing
// can be said before a handshake). Holds a few KiB for at most half a
// second while the client's unread bytes are drained.
void RefuseConnection(boost::asio::ip::tcp::socket socket, bool tls, uint64_t limit);

// Starts serving `socket` on its executor, which must be an io_context run
// by one thread: TLS when the state has a TLS context, plain otherwise.
void StartConnection(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket);

}  // namespace nalu::http
