#include "http/simple_mux.h"

namespace nalu::http {

Handler SimpleMux(std::string match, Handler yes, Handler no) {
  // Hands back the chosen handler's awaitable: no frame of its own.
  return [match = std::move(match), yes = std::move(yes), no = std::move(no)](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    return r.target == match ? yes(w, r) : no(w, r);
  };
}

}  // namespace nalu::http
