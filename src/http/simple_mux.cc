#include "http/simple_mux.h"

namespace nalu::http {

Handler SimpleMux(std::string match, Handler yes, Handler no) {
  return [match = std::move(match), yes = std::move(yes), no = std::move(no)](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (r.target == match) {
      co_await yes(w, r);
    } else {
      co_await no(w, r);
    }
  };
}

}  // namespace nalu::http
