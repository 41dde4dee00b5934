#include "usage/service.h"

#include "http/error_reply.h"
#include "http/only_methods.h"
#include "usage/version_handler.h"

namespace nalu::usage {

Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Lila> lila) {
  return std::make_shared<Service>(std::move(lila));
}

void Service::RegisterHTTPEndpoints(http::ServeMux& mux) const {
  mux.Handle("/", redirectUI);
  mux.Handle("/version", http::OnlyMethods(VersionHandler, {"POST"}));
}

boost::asio::awaitable<void> redirectUI(http::ResponseWriter& w, http::Request& req) {
  if (req.path == "/") {
    w.header().Set("Location", "ui/");
    w.WriteHeader(302);
    co_return;
  }
  co_await http::ReplyNotFound(w);
}

}  // namespace nalu::usage
