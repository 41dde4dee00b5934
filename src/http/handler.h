// The handler type of the request pipeline: a coroutine that answers one
// request through the writer. Handlers are built once and then called by
// many connection coroutines at once, so they must be read-only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace nalu::http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// Done at once: what a layer that answered the request itself hands back,
// where it would otherwise hand back the awaitable of the handler it wraps.
inline boost::asio::awaitable<void> Answered() { co_return; }

}  // namespace nalu::http
