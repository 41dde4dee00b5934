// The /version handshake handler: the caller posts its protocol version and
// learns the version this service speaks (200), or gets 406 when its version
// is not supported. Stateless; safe for any number of concurrent requests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"

namespace nalu::usage {

// 400 "invalid request: <decoder error>" for a body that is not a version,
// 406 with an empty body for an unsupported one, else 200 with the greatest
// server version as JSON plus a line feed (Content-Type application/json).
boost::asio::awaitable<void> VersionHandler(http::ResponseWriter& w, http::Request& req);

}  // namespace nalu::usage
