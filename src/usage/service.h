// The HTTP face of the usage service: the backend and the endpoint table.
//
// Built once at start and read-only afterwards; every handler works on the
// same object and needs no locking of its own.
#pragma once

#include <memory>

#include "http/handler.h"
#include "http/serve_mux.h"
#include "usage/lila.h"
#include "util/result.h"

namespace nalu::usage {

class Service {
 public:
  explicit Service(std::shared_ptr<Lila> lila) : lila_(std::move(lila)) {}

  // Registers the endpoints on `mux`, each behind its method filter (all but
  // "/", which answers any method).
  void RegisterHTTPEndpoints(http::ServeMux& mux) const;

  Lila* lila() const { return lila_.get(); }

  // The summary endpoints (GET, no query parameters): the backend's Summary
  // as JSON, or 500 with the endpoint's failure message. The day, week and
  // month forms are UsageSummaryInterval with a fixed interval.
  boost::asio::awaitable<void> UsageSummaryInterval(http::ResponseWriter& w, http::Request& req,
                                                    records::Interval interval) const;
  boost::asio::awaitable<void> UsageSummaryDay(http::ResponseWriter& w, http::Request& req) const;
  boost::asio::awaitable<void> UsageSummaryWeek(http::ResponseWriter& w, http::Request& req) const;
  boost::asio::awaitable<void> UsageSummaryMonth(http::ResponseWriter& w, http::Request& req) const;
  boost::asio::awaitable<void> UsageSummaryToday(http::ResponseWriter& w, http::Request& req) const;
  boost::asio::awaitable<void> UsageSummary(http::ResponseWriter& w, http::Request& req) const;

 private:
  std::shared_ptr<Lila> lila_;
};

// Builds the service from the backend.
Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Lila> lila);

// The handler of "/": 302 to "ui/" for exactly "/", 404 for anything else.
boost::asio::awaitable<void> redirectUI(http::ResponseWriter& w, http::Request& req);

}  // namespace nalu::usage
