// The answer to a connection beyond the server's limit (ServerOptions::
// max_connections).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace nalu::http {

// Answers `socket` and closes it, on the socket's executor: a plain
// connection gets "503 Service Unavailable" with Retry-After and the text
// "too many connections: this server serves at most <limit> at once" (a
// TLS one is closed without a word, as nothing can be said before a
// handshake). Holds a few KiB for at most half a second while the
// client's unread bytes are drained (see linger.h). Returns at once.
void RefuseConnection(boost::asio::ip::tcp::socket socket, bool tls, uint64_t limit);

}  // namespace nalu::http
