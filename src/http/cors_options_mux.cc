#include "http/cors_options_mux.h"

#include <algorithm>

#include "util/logging.h"

namespace nalu::http {

bool CORSOrigins::Allows(std::string_view origin) const {
  if (any_) return true;
  if (origin == "null") return false;
  return std::find(listed_.begin(), listed_.end(), origin) != listed_.end();
}

Handler CORSOptionsMux(Handler mux, CORSOrigins origins) {
  // Not a coroutine itself: it hands back the inner handler's awaitable, so
  // a request passes it without a frame of its own.
  return [mux = std::move(mux), origins = std::move(origins),
          logger = log::Logger::WithFields(false, "http", "")](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (log::Enabled(log::Level::kTrace))  // spares building the URL text per request
      logger.Tracef("got http request: %v %v", r.method, r.URLText());
    std::string_view origin = r.headers.Get("Origin");
    if (origins.Varies()) w.header().Add("Vary", "Origin");
    if (!origin.empty() && origins.Allows(origin)) {
      Headers& h = w.header();
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Content-Security-Policy", Format("frame-ancestors %v", origin));
    }
    if (r.method == "OPTIONS") {
      w.header().Add("Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, HEAD");
      w.header().Add("Access-Control-Allow-Headers", "Content-Type, Authorization");
      w.WriteHeader(200);
      return Answered();
    }
    return mux(w, r);
  };
}

}  // namespace nalu::http
