// The HTTP/1.1 server: a listener on one address, plain or TLS, serving
// each accepted connection as a coroutine.
//
// Two threading models. With one io_context, run on as many threads as the
// caller likes, each connection gets a strand of its own. With a list of
// worker io_contexts (each run by exactly one thread, e.g. an IoPool), the
// listener stays on the main io_context and hands accepted connections to
// the workers in turn; a connection then lives its whole life on one
// single-threaded context and needs no strand.
//
// It has no read, write or idle time-outs of its own. Request bodies are
// limited (64 MiB by default; larger ones get 413). Shutdown is graceful:
// the listener closes, idle keep-alive connections are closed, and active
// requests may finish until the deadline.
//
// Thread-safety: Serve, Shutdown and Close may be called from any thread;
// the object must outlive the Serve coroutine and the io_contexts' runs.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/handler.h"
#include "util/result.h"

namespace nalu::http {

class ServerState;

struct ServerOptions {
  // "host:port"; ":port" listens on all interfaces; port 0 picks a free one.
  std::string address;
  // PEM files; the server speaks TLS when both are set.
  std::string tls_cert;
  std::string tls_key;
  uint64_t max_body_bytes = 64ull << 20;
};

class Server {
 public:
  // Listener and connections on `io`, which may run on any number of threads.
  Server(boost::asio::io_context& io, Handler handler, ServerOptions options);
  // Listener on `io`; connections spread round-robin over `workers`, each of
  // which must be run by one thread only (`io` may be one of them; an empty
  // list means `io` alone, run by one thread).
  Server(boost::asio::io_context& io, std::vector<boost::asio::io_context*> workers,
         Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and loads the TLS files, if not done yet. Errors read
  // "listen tcp 0.0.0.0:8200: bind: address already in use" or
  // "open cert.pem: no such file or directory". Call before Serve runs.
  Status Listen();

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
  Server(boost::asio::io_context& io, std::vector<boost::asio::io_context*> workers,
         bool single_threaded_workers, Handler handler, ServerOptions options);
  boost::asio::awaitable<Status> AcceptLoop();
  Status LoadTLS();
  // The executor for the next accepted connection.
  boost::asio::any_io_executor NextConnectionExecutor();

  boost::asio::io_context& io_;
  const std::vector<boost::asio::io_context*> workers_;
  const bool single_threaded_workers_;
  const ServerOptions options_;
  const bool tls_;
  std::shared_ptr<ServerState> state_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // owns acceptor_
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<uint16_t> port_{0};
  bool listening_ = false;  // on strand_ (or before Serve starts)
  size_t next_worker_ = 0;  // on strand_
};

}  // namespace nalu::http
