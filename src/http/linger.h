// The end of a connection after its last reply. Closing a socket that
// still has unread input resets the connection, which can destroy the
// reply in flight; so once the sending side is shut, what the client still
// sends is read and dropped, up to kDrainLimit bytes and for at most
// kLinger, before the socket is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace nalu::http {

// How much the client may still send after the last reply, and for how long.
inline constexpr size_t kDrainLimit = 256 * 1024;
inline constexpr auto kLinger = std::chrono::milliseconds(500);

// Reads and drops what arrives on `socket` until the client closes, an
// error, kDrainLimit bytes or kLinger, whichever comes first. Runs on the
// socket's executor; the caller keeps the socket alive and closes it.
boost::asio::awaitable<void> Linger(boost::asio::ip::tcp::socket& socket);

}  // namespace nalu::http
