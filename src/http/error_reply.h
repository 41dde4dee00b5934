// The one way every handler answers a failure: a plain-text body holding
// the message and a line feed, then one error-level log line with the same
// message. Stateless functions; safe to call from any number of requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/response_writer.h"
#include "util/format.h"
#include "util/logging.h"

namespace nalu::http {

// Sets Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff", writes `status` and msg + "\n". When the reply already began,
// only the text is appended to the body already sent. Logs nothing.
boost::asio::awaitable<void> ReplyError(ResponseWriter& w, int status, std::string_view msg);

// ReplyError, then logs `msg` unchanged at error level through `logger`.
// `msg` and `logger` must stay alive until the returned awaitable finishes.
boost::asio::awaitable<void> ReplyLogError(const log::Logger& logger, ResponseWriter& w, int status,
                                           std::string_view msg);

// Owns its message; the building block of ReplyLogErrorf.
boost::asio::awaitable<void> ReplyLogErrorText(const log::Logger& logger, ResponseWriter& w,
                                               int status, std::string msg);

// Formats the message with nalu::Format (at the call), then ReplyLogError.
template <class... A>
boost::asio::awaitable<void> ReplyLogErrorf(const log::Logger& logger, ResponseWriter& w,
                                            int status, std::string_view fmt, const A&... args) {
  return ReplyLogErrorText(logger, w, status, Format(fmt, args...));
}

// Seconds a client is told to wait (Retry-After) when a shared resource,
// such as a database connection, was not free in time.
inline constexpr int kRetryAfterSeconds = 5;

// 404 with "404 page not found" in the error form, without a log line.
boost::asio::awaitable<void> ReplyNotFound(ResponseWriter& w);

}  // namespace nalu::http
