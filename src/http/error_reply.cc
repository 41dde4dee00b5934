/*
 * All replies go through ReplyError, which sets headers before the status and ignores the outcome
 * of the write. The logging variants await it first, so a failed write still leads to their log
 * line.
 */
#include "http/error_reply.h"

namespace nalu::http {

boost::asio::awaitable<void> ReplyError(ResponseWriter& w, int status, std::string_view msg) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(msg.size() + 1);
  body.append(msg);
  body += '\n';
  // A client that went away cannot be told; the caller logs the cause anyway.
  (void)co_await w.Write(body);
}

boost::asio::awaitable<void> ReplyLogError(const log::Logger& logger, ResponseWriter& w, int status,
                                           std::string_view msg) {
  co_await ReplyError(w, status, msg);
  logger.Error(msg);
}

boost::asio::awaitable<void> ReplyLogErrorText(const log::Logger& logger, ResponseWriter& w,
                                               int status, std::string msg) {
  // `msg` lives in this coroutine's frame, so the view given to ReplyError stays valid while the
  // write is suspended.
  co_await ReplyError(w, status, msg);
  logger.Error(msg);
}

boost::asio::awaitable<void> ReplyNotFound(ResponseWriter& w) {
  return ReplyError(w, 404, "404 page not found");
}

}  // namespace nalu::http
