// The HTTP/1.1 server: a listener on one address, plain or TLS, serving
// each accepted connection as a coroutine.
//
// It runs on the io_contexts of an IoPool, each run by one thread: the
// listener on the first, and accepted connections handed to the contexts in
// turn. A connection lives its whole life on one single-threaded context,
// so it needs no strand or lock.
//
// It has no read or write time-outs of its own; a header time-out and an
// idle time-out may be set (both off by default). Request bodies are
// limited (64 MiB by default; larger ones get 413). Shutdown is graceful:
// the listener closes, idle keep-alive connections are closed, and active
// requests may finish until the deadline; the last connection to end
// signals it.
//
// Thread-safety: Serve, ReloadTLS, Shutdown and Close may be called from
// any thread; the object must outlive the Serve coroutine, and the pool must
// outlive the object and keep running until its connections have ended.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/io_pool.h"
#include "http/server_state.h"
#include "util/result.h"

namespace nalu::http {

struct ServerOptions {
  // "host:port"; ":port" listens on all interfaces; port 0 picks a free one.
  std::string address;
  // PEM files; the server speaks TLS when both are set.
  std::string tls_cert;
  std::string tls_key;
  // A PEM file of CAs; with TLS, a client must present a certificate that
  // chains to one of them or the handshake fails. Empty: none asked for.
  // (Initialized, so options written as {address, cert, key} stay complete.)
  std::string tls_client_ca = "";
  uint64_t max_body_bytes = 64ull << 20;
  // Above zero: a connection is closed when a request's header block is not
  // complete this long after the connection was accepted (first request;
  // the TLS handshake counts) or after the request's first byte (later
  // requests). Guards against clients that send a header slowly.
  std::chrono::steady_clock::duration header_timeout{0};
  // Above zero: a connection is closed when it waits this long for the
  // first byte of a request (also of its first one).
  std::chrono::steady_clock::duration idle_timeout{0};
  // Above zero: a connection is closed when its client accepts no byte of a
  // reply for this long (each partial write must end within it).
  std::chrono::steady_clock::duration send_timeout{0};
  // Above zero: the most connections served at once; one accepted beyond
  // is answered 503 (see RefuseConnection) and closed.
  uint64_t max_connections = 0;
};

class Server {
 public:
  // Listener on `pool.io(0)`; connections spread round-robin over the
  // pool's contexts.
  Server(IoPool& pool, Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and loads the TLS files, if not done yet. Errors read
  // "listen tcp 0.0.0.0:8200: bind: address already in use" or
  // "open cert.pem: no such file or directory". Call before Serve runs.
  Status Listen();

  // Loads the TLS certificate, key and client CA files again; connections
  // accepted from now on use the new files, open ones keep theirs. When the
  // files fail to load, returns the error (as Listen words it) and the
  // previous ones stay in use. Does nothing without TLS.
  Status ReloadTLS();

  // Listens (if not yet) and accepts connections until Shutdown or Close.
  // Returns the listener or TLS error, or ok once stopped by Shutdown/Close.
  boost::asio::awaitable<Status> Serve();

  // Stops accepting, closes idle connections and waits for the others to
  // end; returns "context deadline exceeded" (kTimedOut) when `deadline`
  // passes first, leaving the remaining requests running.
  boost::asio::awaitable<Status> Shutdown(std::chrono::steady_clock::duration deadline);

  // Stops accepting and closes every connection at once.
  void Close();

  // The bound port once listening (0 before); useful with port 0.
  uint16_t port() const { return port_.load(); }
  bool tls() const { return tls_; }
  // Connections currently open.
  size_t connection_count() const;

 private:
  boost::asio::awaitable<Status> AcceptLoop();
  // Loads the TLS files into a new context for the connections to come.
  Status LoadTLS();
  // Closes the listener on its own context.
  void CloseListener();

  boost::asio::io_context& io_;  // the listener's context, pool.io(0)
  const std::vector<boost::asio::io_context*> workers_;
  const ServerOptions options_;
  const bool tls_;
  std::shared_ptr<ServerState> state_;
  AllClosedSignal all_closed_;  // holds one message once shutdown began and all are closed
  boost::asio::ip::tcp::acceptor acceptor_;  // used on io_ only (or before Serve starts)
  std::atomic<uint16_t> port_{0};
  bool listening_ = false;  // on io_ (or before Serve starts)
  size_t next_worker_ = 0;  // on io_
  // Refusals beyond max_connections not yet logged, and when the last
  // message went out (on io_): one warning per interval, not per refusal.
  uint64_t unlogged_refusals_ = 0;
  std::chrono::steady_clock::time_point last_refusal_log_{};
};

}  // namespace nalu::http
