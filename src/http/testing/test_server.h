// Test helpers for the server: a server on a free local port with its own
// worker pool, and blocking raw-socket clients for it. For one test
// thread; the server's handlers run on the pool's threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <future>
#include <string_view>

#include "http/handler.h"
#include "http/io_pool.h"
#include "http/server.h"
#include "util/result.h"

namespace nalu::http::testing {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A server on 127.0.0.1 with a free port, on an IoPool of `workers`
// contexts: the listener on the first, connections on all in turn. The
// destructor shuts down what was started and joins the pool.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}, unsigned workers = 2);
  ~TestServer();

  // Listens and starts serving; the error of Listen, if any.
  Status Start();
  // Shuts the server down with `deadline`; returns Shutdown's result and
  // keeps Serve's in serve_result().
  Status Shutdown(std::chrono::steady_clock::duration deadline);
  // A blocking client socket connected to the server.
  boost::asio::ip::tcp::socket Connect();

  Server& server() { return server_; }
  const Status& serve_result() const { return serve_result_; }
  boost::asio::io_context& client_io() { return client_io_; }

 private:
  boost::asio::io_context client_io_;
  IoPool pool_;
  Server server_;
  std::future<Status> served_;
  Status serve_result_;
  bool started_ = false;
  bool stopped_ = false;
};

// A complete keep-alive GET of /p.
inline constexpr std::string_view kGet = "GET /p HTTP/1.1\r\nHost: h\r\n\r\n";

// Writes all of `data`.
void SendRaw(boost::asio::ip::tcp::socket& s, std::string_view data);

// Reads one response (bodies up to 256 MiB); throws on a read error.
Response ReadResponse(boost::asio::ip::tcp::socket& s, boost::beast::flat_buffer& buf);

// True when the server closed the connection (nothing more to read).
bool ReadsEOF(boost::asio::ip::tcp::socket& s, boost::beast::flat_buffer& buf);

// Waits up to `limit` for the server to close `s` (end of stream or reset);
// false when the connection is still open then. Nothing is expected to
// arrive on `s` meanwhile.
bool ClosedWithin(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds limit);

// Waits `d` on the current coroutine's executor.
boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d);

// Answers with the request's fields, one per line ("method=...", "target=",
// "path=", "query=", "host=", "proto=", "body=", "len=", "x=" for X-Test,
// "remote=").
Handler EchoHandler();

}  // namespace nalu::http::testing
