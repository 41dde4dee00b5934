// Recording pings (POST /usage/features) and the read side: the CSV
// listing of pings, the grant report and the active-session curve.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "http/error_reply.h"
#include "records/json_input.h"
#include "records/json_output.h"
#include "usage/csv_listings.h"
#include "usage/query_params.h"
#include "usage/service.h"
#include "util/format.h"
#include "util/logging.h"

namespace nalu::usage {

namespace asio = boost::asio;

// Serves four usage endpoints as coroutines: storing pings, listing them as CSV, the JSON report,
// and sessions as JSON or CSV. A handler first checks its input, then awaits the backend lila_,
// then writes to w. The order matters because an error reply needs a status that has not gone out
// yet. Once CSV rows are out, a failure can only be logged and the body aborted.
asio::awaitable<void> Service::usageFeaturesPOST(http::ResponseWriter& w,
                                                 http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(false, "handle-usage-post", "");
  // Elements and list bytes decoded before the worker's other connections
  // get their turn.
  constexpr size_t kStepElements = 4096;
  constexpr size_t kStepBytes = 256 * 1024;
  // kRelevant makes the reader drop irrelevant pings while decoding, so kept, and the limit tested
  // on it, count just the pings worth storing.
  records::FeatureReportReader reader(req.body, records::FeatureReportReader::Keep::kRelevant);
  std::vector<records::FeatureReport> kept;
  Result<bool> done = false;
  while (true) {
    done = reader.Next(kStepElements, kStepBytes, kept);
    if (!done.ok() || *done) break;
    // Tested once per step, so kept can overshoot the limit by up to one step before decoding
    // stops. A limit of 0 switches the test off.
    if (max_reports_ > 0 && kept.size() > max_reports_) break;
    // Posting to its own executor suspends this coroutine and queues its resumption behind work
    // already waiting. A body of 20000 elements takes at least five steps of 4096, so it yields
    // several times.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // Placed before the error branches so that a failed parse and an oversized list pass through it
  // too.
  records::json::ReleaseParserMemory();
  if (!done.ok()) {
    co_await http::ReplyLogErrorf(logger, w, 500, "failed to parse feature usage data: %v",
                                  done.error());
    co_return;
  }
  // Repeats the loop's test because the loop leaves on a finished list before it looks at the
  // limit: four pings under a limit of 3 may arrive in a single step.
  if (max_reports_ > 0 && kept.size() > max_reports_) {
    co_await http::ReplyLogErrorf(
        logger, w, 413,
        "too many feature reports: more than %v worth storing in one request (max-reports); "
        "nothing was stored, send them in smaller batches",
        max_reports_);
    co_return;
  }
  // A client that hangs up after sending still has its pings stored: the
  // store runs under a context of its own, without deadline or cancel.
  Status st = co_await lila_->RecordFeatures(Context::Background(), std::move(kept));
  if (!st.ok()) {
    // 500 is the fallback; StatusFor can pick another status from the error, such as 503 when no
    // database connection was free.
    co_await http::ReplyLogErrorf(logger, w, StatusFor(w, st.error(), 500),
                                  "failed to store feature usage data: %v", st.error());
    co_return;
  }
  w.WriteHeader(200);
}

asio::awaitable<void> Service::usageFeaturesGET(http::ResponseWriter& w, http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(false, "handle-usage-features-get", "");
  auto range = parseStartEnd(req);
  if (!range.ok()) {
    co_await http::ReplyLogError(logger, w, 400, range.error().message());
    co_return;
  }
  // Set before the first row because headers leave with the first bytes. An error reply sent
  // before then replaces it with text/plain.
  w.header().Set("Content-Type", "text/csv");
  CSVSink sink = [&w](std::string_view data) { return w.Write(data); };
  Status st = co_await WriteFeatureUsageCSV(*lila_, req.ctx, std::move(sink),
                                            req.Query("clusterId"), range->first, range->second);
  if (st.ok()) co_return;
  if (!w.status_set()) {
    co_await http::ReplyLogErrorf(logger, w, StatusFor(w, st.error(), 400),
                                  "failed to get feature usage: %v", st.error());
    co_return;
  }
  // Rows went out under status 200: the client is told by a body that
  // does not end.
  logger.Error(Format("failed to get feature usage: %v", st.error()));
  co_await w.Abort();
}

asio::awaitable<void> Service::UsageReport(http::ResponseWriter& w, http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(false, "handle-report", "");
  auto report = co_await lila_->GetUsageReport(req.ctx);
  if (!report.ok()) {
    co_await http::ReplyLogErrorf(logger, w, StatusFor(w, report.error(), 500), "report failed: %v",
                                  report.error());
    co_return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)co_await w.Write(records::MarshalJSONLine(*report));
}

asio::awaitable<void> Service::UsageSessions(http::ResponseWriter& w, http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(false, "handle-usage-sessions", "");
  auto range = parseStartEnd(req);
  if (!range.ok()) {
    co_await http::ReplyLogError(logger, w, 400, range.error().message());
    co_return;
  }
  auto sessions = co_await lila_->GetActiveSessions(req.ctx, range->first, range->second);
  if (!sessions.ok()) {
    co_await http::ReplyLogErrorf(logger, w, 400, "failed to get active sessions: %v",
                                  sessions.error());
    co_return;
  }
  // A plain, case-sensitive substring search: "text/csv;q=0.1, application/json" yields CSV
  // despite its low weight, while "TEXT/CSV" yields JSON.
  if (req.headers.Get("Accept").find("text/csv") != std::string_view::npos) {
    w.header().Set("Content-Type", "text/csv");
    CSVSink sink = [&w](std::string_view data) { return w.Write(data); };
    if (Status st = co_await WriteActiveSessionsCSV(*sessions, std::move(sink)); !st.ok()) {
      logger.Error(st.error().message());
      co_await w.Abort();
    }
    co_return;
  }
  w.header().Set("Content-Type", "application/json");
  JsonWriter json;
  // An empty list is written as null, not [].
  records::AppendJSONList(json, *sessions, true);
  json.Newline();
  Status st = co_await w.Write(json.Take());
  if (!st.ok()) {
    co_await http::ReplyLogErrorf(logger, w, 500, "failed to write json response: %v", st.error());
  }
}

}  // namespace nalu::usage
