// One accepted HTTP/1.1 connection, plain or TLS, from accept to close.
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
// no byte of a reply for that long; without any, no timer exists. The timer
// is one per connection and follows the deadlines lazily, so a busy
// connection does not touch it per request. The read that watches for the
// client going away starts only once a handler waits for something. Between
// requests a connection keeps only small buffers: the read buffer, the
// parsed message and the reply's buffers are given back when they grew
// for a large request, and a plain connection waits for its next request
// with a read buffer of 2 KiB.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/server_state.h"

namespace nalu::http {

// Starts serving `socket` on its executor, which must be an io_context run
// by one thread: TLS when the state has a TLS context, plain otherwise.
void StartConnection(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket);

}  // namespace nalu::http
