#include "http/cors_options_mux.h"

#include "util/logging.h"

namespace nalu::http {

Handler CORSOptionsMux(Handler mux) {
  return [mux = std::move(mux), logger = log::Logger::WithFields(false, "http", "")](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (log::Enabled(log::Level::kTrace))  // spares building the URL text per request
      logger.Tracef("got http request: %v %v", r.method, r.URLText());
    std::string_view origin = r.headers.Get("Origin");
    if (!origin.empty()) {
      Headers& h = w.header();
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Content-Security-Policy", Format("frame-ancestors %v", origin));
    }
    if (r.method == "OPTIONS") {
      w.header().Add("Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, HEAD");
      w.header().Add("Access-Control-Allow-Headers", "Content-Type, Authorization");
      w.WriteHeader(200);
      co_return;
    }
    co_await mux(w, r);
  };
}

}  // namespace nalu::http
