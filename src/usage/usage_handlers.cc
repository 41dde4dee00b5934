// Recording pings (POST /usage/features) and the read side: the grant
// report, the active-session curve and the CSV listing of pings.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "http/error_reply.h"
#include "records/json_input.h"
#include "records/json_output.h"
#include "usage/service.h"
#include "util/csv.h"
#include "util/format.h"
#include "util/logging.h"

namespace nalu::usage {

namespace asio = boost::asio;

Result<Time> parseUnix(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return Error(Format("parsing %v: %v", QuoteText(text), why));
  };
  if (digits.empty()) return fail("invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // Accumulate the magnitude unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return fail("value out of range");
    magnitude = magnitude * 10 + d;
  }
  int64_t seconds =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Time::FromUnix(seconds);
}

Result<std::pair<Time, Time>> parseStartEnd(const http::Request& req) {
  std::string start_text = req.Query("start");
  std::string end_text = req.Query("end");
  Time end = Time::Now();
  if (!end_text.empty()) {
    auto parsed = parseUnix(end_text);
    if (!parsed.ok()) return parsed.error().Wrap("failed to parse end as unix");
    end = *parsed;
  }
  Time start;  // year 1: no lower bound
  if (!start_text.empty()) {
    auto parsed = parseUnix(start_text);
    if (!parsed.ok()) return parsed.error().Wrap("failed to parse start as unix");
    start = *parsed;
  }
  if (end < start) return Error("end before start");
  return std::make_pair(start, end);
}

namespace {

// A 4096-byte block buffer in front of an asynchronous sink: bytes go out
// whenever a full block has gathered, and on Flush.
class BlockBuffer {
 public:
  static constexpr size_t kBlock = 4096;

  explicit BlockBuffer(CSVSink sink) : sink_(std::move(sink)) { buf_.reserve(2 * kBlock); }

  std::string& text() { return buf_; }

  // Sends the buffered bytes once they fill a block.
  asio::awaitable<Status> Spill() {
    if (buf_.size() < kBlock) co_return Status{};
    co_return co_await Flush();
  }

  asio::awaitable<Status> Flush() {
    if (buf_.empty()) co_return Status{};
    Status st = co_await sink_(buf_);
    buf_.clear();
    co_return st;
  }

 private:
  CSVSink sink_;
  std::string buf_;
};

// The stats column: the stored JSON text, or {} when empty or null.
std::string_view StatsField(const std::string& stats) {
  if (stats.empty() || stats == "null") return "{}";
  return stats;
}

// Writes the column record, then one record per row that `rows` hands to
// its callback, through a block buffer that is flushed on the way out. The
// sink sees nothing before the first row has been read or the rows ended
// well: a failure before that leaves it untouched, so that the caller can
// still answer with an error status.
template <class Row, class Fields, class Rows>
asio::awaitable<Status> WriteCSV(CSVSink sink, std::span<const std::string_view> columns,
                                 Fields fields, Rows rows) {
  BlockBuffer out(std::move(sink));
  AppendCSVRecord(out.text(), columns);
  bool any_row = false;
  Status result = co_await rows([&](const Row& row) -> asio::awaitable<Status> {
    any_row = true;
    fields(out.text(), row);
    Status st = co_await out.Spill();
    if (!st.ok()) co_return st.error().Wrap("failed to write csv line");
    co_return Status{};
  });
  if (!result.ok() && !any_row) co_return result;
  Status flushed = co_await out.Flush();
  if (result.ok() && !flushed.ok()) result = flushed.error().Wrap("failed to write csv line");
  co_return result;
}

}  // namespace

asio::awaitable<Status> Service::writeFeatureUsageCSV(const Context& ctx, CSVSink output,
                                                      std::string cluster_id, Time start,
                                                      Time end) const {
  auto fields = [](std::string& out, const records::FeatureReport& r) {
    std::string time = r.Time.FormatRFC3339();
    std::string mask = std::to_string(r.Features.value);
    AppendCSVRecord(out, {r.ClusterID, r.AppInstanceID, r.SessionID, r.Component, time, mask,
                          StatsField(r.Stats)});
  };
  auto rows = [&](FeatureUsageCallback callback) {
    return lila_->GetFeatureUsage(ctx, std::move(cluster_id), start, end, std::move(callback));
  };
  static constexpr std::string_view kColumns[] = {
      "cluster_id", "app_instance_id", "session_id", "component", "time", "feature_mask", "stats"};
  co_return co_await WriteCSV<records::FeatureReport>(std::move(output), kColumns, fields, rows);
}

asio::awaitable<Status> Service::writeLicenseUsageCSV(const Context& ctx, CSVSink output,
                                                      Time start, Time end) const {
  auto fields = [](std::string& out, const records::LicenseUsageReport& r) {
    std::string grant = std::to_string(r.GrantID);
    std::string resource = r.ResourceID.String();
    std::string started = r.Start.FormatRFC3339();
    std::string ended = r.End.FormatRFC3339();
    AppendCSVRecord(out, {grant, r.Feature, r.ClusterID, resource, r.ServiceID, r.ContentType,
                          started, ended, StatsField(r.Stats)});
  };
  auto rows = [&](LicenseUsageCallback callback) {
    return lila_->GetLicenseUsage(ctx, start, end, std::move(callback));
  };
  static constexpr std::string_view kColumns[] = {"grant_id",    "feature_name", "cluster_id",
                                                  "resource_id", "service_id",   "content_type",
                                                  "start_time",  "end_time",     "stats"};
  co_return co_await WriteCSV<records::LicenseUsageReport>(std::move(output), kColumns, fields,
                                                           rows);
}

asio::awaitable<void> Service::UsageFeatures(http::ResponseWriter& w, http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(false, "handle-usage-features", "");
  if (req.method == "GET") {
    co_await usageFeaturesGET(w, req);
  } else if (req.method == "POST") {
    co_await usageFeaturesPOST(w, req);
  } else {
    co_await http::ReplyLogErrorf(logger, w, 405, "unsupported method: %v", req.method);
  }
}

asio::awaitable<void> Service::usageFeaturesPOST(http::ResponseWriter& w,
                                                 http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(false, "handle-usage-post", "");
  // Elements and list bytes decoded before the worker's other connections
  // get their turn.
  constexpr size_t kStepElements = 4096;
  constexpr size_t kStepBytes = 256 * 1024;
  records::FeatureReportReader reader(req.body, records::FeatureReportReader::Keep::kRelevant);
  std::vector<records::FeatureReport> kept;
  Result<bool> done = false;
  while (true) {
    done = reader.Next(kStepElements, kStepBytes, kept);
    if (!done.ok() || *done) break;
    if (max_reports_ > 0 && kept.size() > max_reports_) break;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  records::json::ReleaseParserMemory();
  if (!done.ok()) {
    co_await http::ReplyLogErrorf(logger, w, 500, "failed to parse feature usage data: %v",
                                  done.error());
    co_return;
  }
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
  w.header().Set("Content-Type", "text/csv");
  CSVSink sink = [&w](std::string_view data) { return w.Write(data); };
  Status st = co_await writeFeatureUsageCSV(req.ctx, std::move(sink), req.Query("clusterId"),
                                            range->first, range->second);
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
  if (req.headers.Get("Accept").find("text/csv") != std::string_view::npos) {
    w.header().Set("Content-Type", "text/csv");
    BlockBuffer out([&w](std::string_view data) { return w.Write(data); });
    AppendCSVRecord(out.text(), {"count", "time"});
    if (Status st = co_await out.Spill(); !st.ok()) {
      logger.Error(Format("failed to write csv header: %v", st.error()));
      co_await w.Abort();
      co_return;
    }
    for (const auto& e : *sessions) {
      AppendCSVRecord(out.text(), {std::to_string(e.Count), e.Time.FormatRFC3339()});
      if (Status st = co_await out.Spill(); !st.ok()) {
        logger.Error(Format("failed to write csv line: %v", st.error()));
        co_await w.Abort();
        co_return;
      }
    }
    if (Status st = co_await out.Flush(); !st.ok()) {
      logger.Error(Format("failed to write csv line: %v", st.error()));
      co_await w.Abort();
    }
    co_return;
  }
  w.header().Set("Content-Type", "application/json");
  JsonWriter json;
  records::AppendJSONList(json, *sessions, true);
  json.Newline();
  Status st = co_await w.Write(json.Take());
  if (!st.ok()) {
    co_await http::ReplyLogErrorf(logger, w, 500, "failed to write json response: %v", st.error());
  }
}

}  // namespace nalu::usage
