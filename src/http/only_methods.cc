/*
 * Puts a method check in front of an endpoint's handler. The choice is made in a plain lambda,
 * which returns the awaitable of whichever branch answers.
 */
#include "http/only_methods.h"

#include "http/error_reply.h"
#include "util/logging.h"

namespace nalu::http {

Handler OnlyMethods(Handler fn, std::vector<std::string> methods) {
  // Joined once, before the list moves into the lambda: GET and POST become "GET, POST".
  std::string joined;
  for (const auto& m : methods) {
    if (!joined.empty()) joined += ", ";
    joined += m;
  }
  return [fn = std::move(fn), methods = std::move(methods), joined = std::move(joined),
          logger = log::Logger::WithFields(true, "handle-only", "")](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    // Tested before the list, so OPTIONS is answered here even when `methods` contains it.
    if (r.method == "OPTIONS") {
      w.header().Add("Access-Control-Allow-Methods", joined);
      w.header().Add("Access-Control-Allow-Headers", "Content-Type, Authorization");
      w.WriteHeader(200);
      return Answered();
    }
    // The endpoint's awaitable is handed back: no frame of this layer's own.
    for (const auto& m : methods)
      if (m == r.method) return fn(w, r);
    return ReplyLogErrorf(logger, w, 405, "invalid request on endpoint %v, expecting %v but got %v",
                          r.path, methods, r.method);
  };
}

}  // namespace nalu::http
