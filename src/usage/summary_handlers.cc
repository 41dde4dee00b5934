// The five summary endpoints of the Service.
#include "http/error_reply.h"
#include "records/json_output.h"
#include "usage/service.h"
#include "util/logging.h"

namespace nalu::usage {

namespace {

// Writes the summary as JSON, or answers 500 (503 when no database
// connection was free in time) with `failure` filled with the backend's
// error.
boost::asio::awaitable<void> WriteSummary(const log::Logger& logger, http::ResponseWriter& w,
                                          const Result<records::Summary>& summary,
                                          std::string failure) {
  if (!summary.ok()) {
    // StatusFor runs while the arguments are built, so Retry-After is already on w when the reply
    // is written.
    co_await http::ReplyLogErrorText(logger, w, StatusFor(w, summary.error(), 500),
                                     std::move(failure));
    co_return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  Status st = co_await w.Write(records::MarshalJSONLine(*summary));
  if (!st.ok()) {
    // Status 200 was set before the write, so the use of this call is the log entry with the write
    // error, such as a broken pipe.
    co_await http::ReplyLogErrorf(logger, w, 500, "failed to write json response: %v", st.error());
  }
}

}  // namespace

boost::asio::awaitable<void> Service::UsageSummaryInterval(http::ResponseWriter& w,
                                                           http::Request& req,
                                                           records::Interval interval) const {
  // Built once, on the first call, and shared by the day, week and month endpoints, whose log
  // lines therefore all carry step=usage-summary-interval.
  static const log::Logger logger = log::Logger::WithFields(true, "usage-summary-interval", "");
  auto summary = co_await lila_->GetUsageSummaryInterval(req.ctx, interval);
  std::string failure;
  // The text is built only on failure, since WriteSummary does not use it on success.
  if (!summary.ok()) {
    failure = Format("failed to get usage summary in %v format: %v", interval, summary.error());
  }
  // WriteSummary takes logger, w and summary by reference; awaiting it here keeps this frame, and
  // with it summary, alive until the response is done.
  co_await WriteSummary(logger, w, summary, std::move(failure));
}

boost::asio::awaitable<void> Service::UsageSummaryDay(http::ResponseWriter& w,
                                                      http::Request& req) const {
  // Returns the inner awaitable without being a coroutine itself. That works because interval is
  // taken by value and so lives in the inner coroutine's frame; a reference to it would dangle
  // once this function returns.
  return UsageSummaryInterval(w, req, "day");
}

boost::asio::awaitable<void> Service::UsageSummaryWeek(http::ResponseWriter& w,
                                                       http::Request& req) const {
  return UsageSummaryInterval(w, req, "week");
}

boost::asio::awaitable<void> Service::UsageSummaryMonth(http::ResponseWriter& w,
                                                        http::Request& req) const {
  return UsageSummaryInterval(w, req, "month");
}

boost::asio::awaitable<void> Service::UsageSummaryToday(http::ResponseWriter& w,
                                                        http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(true, "usage-summary-today", "");
  // Today's figures come from a backend call of their own rather than from an interval, but
  // WriteSummary handles the result in the same way, including the 503 case.
  auto summary = co_await lila_->GetUsageSummaryToday(req.ctx);
  std::string failure;
  if (!summary.ok()) failure = Format("failed to get today's usage summary: %v", summary.error());
  co_await WriteSummary(logger, w, summary, std::move(failure));
}

boost::asio::awaitable<void> Service::UsageSummary(http::ResponseWriter& w,
                                                   http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(true, "usage-summary", "");
  auto summary = co_await lila_->GetUsageSummary(req.ctx);
  std::string failure;
  if (!summary.ok()) failure = Format("failed to get usage summary: %v", summary.error());
  co_await WriteSummary(logger, w, summary, std::move(failure));
}

}  // namespace nalu::usage
