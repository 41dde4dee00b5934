/*
 * Races a loop that reads and discards input against a timer; the side that finishes first cancels
 * the other.
 */
#include "http/linger.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nalu::http {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::awaitable<void> Drain(tcp::socket& socket) {
  char scratch[4096];
  size_t total = 0;
  error_code ec;
  // Checked before each read, so the total can pass the limit by up to 4095 bytes.
  while (total < kDrainLimit) {
    size_t n = co_await socket.async_read_some(asio::buffer(scratch),
                                               asio::redirect_error(asio::use_awaitable, ec));
    // The client's close arrives as an error too, and ends the loop quietly.
    if (ec) co_return;
    total += n;
  }
}

}  // namespace

asio::awaitable<void> Linger(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  asio::steady_timer linger(socket.get_executor(), kLinger);
  co_await (Drain(socket) || linger.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
}

}  // namespace nalu::http
