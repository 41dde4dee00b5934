/*
 * Runs the refusal in a detached coroutine that owns the socket, so the caller never waits for the
 * client. Both the plain and the TLS path end at the same close.
 */
#include "http/refuse_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "http/error_reply.h"
#include "http/linger.h"

namespace nalu::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<void> Refuse(tcp::socket socket, bool tls, uint64_t limit) {
  error_code ec;
  if (!tls) {
    const std::string body =
        "too many connections: this server serves at most " + std::to_string(limit) + " at once\n";
    const std::string reply =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nRetry-After: " +
        std::to_string(kRetryAfterSeconds) +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    // A write error lands in ec instead of throwing, so the close below is still reached.
    co_await asio::async_write(socket, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Ending the sending side first lets the client see the end of the answer while Linger runs.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_await Linger(socket);
    }
  }
  socket.close(ec);
}

}  // namespace

void RefuseConnection(tcp::socket socket, bool tls, uint64_t limit) {
  // Taken before the move, because the arguments below may be evaluated in any order.
  auto ex = socket.get_executor();
  asio::co_spawn(ex, Refuse(std::move(socket), tls, limit), asio::detached);
}

}  // namespace nalu::http
