/*
 * Answers the two probes in plain text. Healthz replies at once, while Readyz first reads the
 * schema version through Lila and stops at the first check that fails: the read, the dirty flag,
 * then the version.
 */
#include "usage/health.h"

#include <string>

#include "http/error_reply.h"
#include "util/format.h"
#include "util/logging.h"

namespace nalu::usage {

namespace {

boost::asio::awaitable<void> ReplyOK(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  // A failed write means the client has gone; there is no one to tell.
  (void)co_await w.Write("ok\n");
}

}  // namespace

boost::asio::awaitable<void> Healthz(http::ResponseWriter& w, http::Request&) {
  co_await ReplyOK(w);
}

boost::asio::awaitable<void> Readyz::operator()(http::ResponseWriter& w, http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(true, "handle-readyz", "");
  const Context ctx = req.ctx.WithTimeout(timeout_);
  auto state = co_await lila_->GetSchemaVersion(ctx);
  if (!state.ok()) {
    // A backend may report an expired deadline as some other error, so the context is asked too. A
    // context that ended for another reason counts as a failed ping.
    const Status done = ctx.Err();
    const bool timed_out = state.error().Is(ErrorKind::kTimedOut) ||
                           (!done.ok() && done.error().Is(ErrorKind::kTimedOut));
    if (timed_out) {
      co_await http::ReplyLogErrorf(logger, w, 503, "database did not answer within %v: %v",
                                    FormatDuration(timeout_), state.error());
    } else {
      co_await http::ReplyLogErrorf(logger, w, 503, "database ping failed: %v", state.error());
    }
    co_return;
  }
  // Checked before the version, so a dirty schema is refused even when it is new enough.
  if (state->dirty) {
    co_await http::ReplyLogErrorf(logger, w, 503, "schema version %v is dirty", state->version);
    co_return;
  }
  // With want_ at 15, version 14 gets 503, while 15 and 18 are ready.
  if (state->version < want_) {
    co_await http::ReplyLogErrorf(logger, w, 503, "schema version %v is older than %v",
                                  state->version, want_);
    co_return;
  }
  co_await ReplyOK(w);
}

}  // namespace nalu::usage
