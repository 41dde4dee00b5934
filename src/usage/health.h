// The probes: /healthz (liveness) and /readyz (readiness).
//
// Both are plain handlers behind the usual method filter (GET only). Healthz
// answers as long as the process serves. Readyz asks the backend for the
// schema's version row under a deadline: the database must answer within
// the timeout and the schema must be at the version this build migrates to
// or newer (an older build serves a newer schema). Otherwise it answers 503
// with the reason in the plain-text error form.
//
// Thread-safety: read-only after construction; one instance serves all
// requests at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "http/request.h"
#include "http/response_writer.h"
#include "usage/lila.h"

namespace nalu::usage {

// How long /readyz waits for the database.
inline constexpr std::chrono::milliseconds kReadyTimeout{1000};

// 200 "ok\n" (text/plain).
boost::asio::awaitable<void> Healthz(http::ResponseWriter& w, http::Request& req);

class Readyz {
 public:
  // `lila` must outlive the handler; `want` is the oldest schema version
  // served.
  Readyz(Lila* lila, int64_t want, std::chrono::milliseconds timeout = kReadyTimeout)
      : lila_(lila), want_(want), timeout_(timeout) {}

  // 200 "ok\n" when ready; else 503 with one of "database did not answer
  // within <timeout>: <error>", "database ping failed: <error>", "schema
  // version <v> is dirty", "schema version <v> is older than <want>".
  boost::asio::awaitable<void> operator()(http::ResponseWriter& w, http::Request& req) const;

 private:
  Lila* lila_;
  int64_t want_;
  std::chrono::milliseconds timeout_;
};

}  // namespace nalu::usage
