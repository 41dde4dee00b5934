/*
 * Runs a real server over loopback TCP inside the test process and gives the test thread blocking
 * clients for it. Start binds the port, queues the serving coroutine on the pool's first context
 * and then starts the threads. Shutdown runs as a coroutine there too, and the test thread waits
 * on futures for both results, so it must not be called from a pool thread. The client functions
 * work on plain sockets and see just what arrives on the wire.
 */
#include "http/testing/test_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <string>

namespace nalu::http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

ServerOptions WithLocalAddress(ServerOptions o) {
  if (o.address.empty()) o.address = "127.0.0.1:0";
  return o;
}

}  // namespace

TestServer::TestServer(Handler handler, ServerOptions options, unsigned workers)
    : pool_(workers), server_(pool_, std::move(handler), WithLocalAddress(std::move(options))) {}

TestServer::~TestServer() {
  // Skipped when Start failed or never ran, since served_ then holds no future to wait for. Join
  // comes last, so the pool's threads have ended before the members they use are destroyed.
  if (started_ && !stopped_) (void)Shutdown(std::chrono::seconds(2));
  server_.Close();
  pool_.Stop();
  pool_.Join();
}

Status TestServer::Start() {
  Status st = server_.Listen();
  if (!st.ok()) return st;
  // The coroutine waits in the queue until the pool starts. The port is bound by then, so Connect
  // can be called as soon as Start returns.
  served_ = asio::co_spawn(pool_.io(0), server_.Serve(), asio::use_future);
  pool_.Start();
  started_ = true;
  return Status();
}

Status TestServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  // Set first so that the destructor does not shut down again: served_.get() empties the future,
  // and a second get would throw.
  stopped_ = true;
  auto result = asio::co_spawn(pool_.io(0), server_.Shutdown(deadline), asio::use_future).get();
  serve_result_ = served_.get();
  return result;
}

tcp::socket TestServer::Connect() {
  tcp::socket s(client_io_);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_.port()));
  return s;
}

void SendRaw(tcp::socket& s, std::string_view data) { asio::write(s, asio::buffer(data)); }

Response ReadResponse(tcp::socket& s, boost::beast::flat_buffer& buf) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(256 << 20);
  bhttp::read(s, buf, parser);
  return parser.release();
}

bool ReadsEOF(tcp::socket& s, boost::beast::flat_buffer& buf) {
  // Bytes left over from an earlier read are data the test has not consumed, so the stream is not
  // at its end.
  if (buf.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

bool ClosedWithin(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // Zero is a timeout and a negative result a failed poll; both count as not closed. An end of
  // stream also makes the socket readable, so the recv below tells it from data.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

Handler EchoHandler() {
  return [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string out = "method=" + r.method + "\ntarget=" + r.target + "\npath=" + r.path +
                      "\nquery=" + r.raw_query + "\nhost=" + r.host + "\nproto=" + r.proto +
                      "\nbody=" + r.body +
                      "\nlen=" + (r.content_length ? std::to_string(*r.content_length) : "none") +
                      "\nx=" + std::string(r.headers.Get("X-Test")) + "\nremote=" + r.remote_addr;
    (void)co_await w.Write(out);
  };
}

}  // namespace nalu::http::testing
