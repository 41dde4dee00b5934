/*
 * Answers the handshake in one pass: decode the body, check the version against the caller list,
 * send the greatest server version. Each refusal returns before the JSON content type is set, so
 * that header goes out with a 200 only.
 */
#include "usage/version_handler.h"

#include <string>

#include "http/error_reply.h"
#include "usage/version.h"
#include "util/logging.h"

namespace nalu::usage {

boost::asio::awaitable<void> VersionHandler(http::ResponseWriter& w, http::Request& req) {
  static const log::Logger logger = log::Logger::WithFields(false, "version", "");
  auto version = DecodeVersion(req.body);
  if (!version.ok()) {
    co_await http::ReplyLogErrorf(logger, w, 400, "invalid request: %v", version.error());
    co_return;
  }
  if (!IsSupported(SupportedCallers(), *version)) {
    w.WriteHeader(406);
    co_return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // The answer never changes: made once, not per request.
  static const std::string answer = Greatest(SupportedServers()).MarshalJSON() + "\n";
  // A failure here comes after status 200 was given, so the error reply below mainly serves the
  // log.
  Status st = co_await w.Write(answer);
  if (!st.ok()) {
    co_await http::ReplyLogErrorf(logger, w, 500, "failed to encode version response: %v",
                                  st.error());
  }
}

}  // namespace nalu::usage
