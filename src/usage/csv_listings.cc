/*
 * Turns stored or in-memory rows into CSV text through one template, WriteCSV. Each listing hands
 * it two lambdas: one formats a row, the other drives the reading and awaits a callback per row.
 * Text gathers in the CSVOutput and leaves it through Spill and Flush. An error from Spill travels
 * back through the row callback and so ends the reading.
 */
#include "usage/csv_listings.h"

#include <span>
#include <string>

#include "util/csv.h"

namespace nalu::usage {

namespace asio = boost::asio;

// Spill runs after a record is appended, so the text can pass kBlock by up to one record; the
// second block leaves room for that.
BlockBuffer::BlockBuffer(CSVSink sink) : sink_(std::move(sink)) { buf_.reserve(2 * kBlock); }

asio::awaitable<Status> BlockBuffer::Spill() {
  // Below a full block nothing moves. At or above it the whole buffer goes: 4000 bytes plus a
  // record of 300 leave as one piece of 4300.
  if (buf_.size() < kBlock) co_return Status{};
  co_return co_await Flush();
}

asio::awaitable<Status> BlockBuffer::Flush() {
  if (buf_.empty()) co_return Status{};
  // The sink reads a view of buf_, so nothing may be appended until it finishes. The text is
  // cleared even after a failure and is not sent twice.
  Status st = co_await sink_(buf_);
  buf_.clear();
  co_return st;
}

namespace {

// The stats column: the stored JSON text, or {} when empty or null.
std::string_view StatsField(const std::string& stats) {
  if (stats.empty() || stats == "null") return "{}";
  return stats;
}

// Writes the column record, then one record per row that `rows` hands to
// its callback, into `out`, which is flushed on the way out. Nothing is
// spilled before the first row has been read or the rows ended well: a
// failure before that takes the column record back out of `out`, so that
// the caller can still answer with an error status.
template <class Row, class Fields, class Rows>
asio::awaitable<Status> WriteCSV(CSVOutput& out, std::span<const std::string_view> columns,
                                 Fields fields, Rows rows) {
  // `out` may already hold the caller's text, so a failure cuts back to this size instead of
  // clearing it.
  const size_t before = out.text().size();
  AppendCSVRecord(out.text(), columns);
  bool any_row = false;
  Status result = co_await rows([&](const Row& row) -> asio::awaitable<Status> {
    // Set before Spill, because from then on the column record may have left the buffer and can't
    // be taken back.
    any_row = true;
    fields(out.text(), row);
    Status st = co_await out.Spill();
    if (!st.ok()) co_return st.error().Wrap("failed to write csv line");
    co_return Status{};
  });
  if (!result.ok() && !any_row) {
    out.text().resize(before);
    co_return result;
  }
  // Also runs when the reading failed after some rows, so the records gathered so far still go
  // out; the first error is the one returned. Without rows, a good reading sends the column record
  // alone.
  Status flushed = co_await out.Flush();
  if (result.ok() && !flushed.ok()) result = flushed.error().Wrap("failed to write csv line");
  co_return result;
}

}  // namespace

asio::awaitable<Status> WriteFeatureUsageCSV(Lila& lila, const Context& ctx, CSVOutput& output,
                                             std::string cluster_id, Time start, Time end) {
  // The time's text is formatted into one buffer kept for every row.
  auto fields = [time = std::string()](std::string& out, const records::FeatureReport& r) mutable {
    time.clear();
    r.Time.AppendRFC3339(time);
    std::string mask = std::to_string(r.Features.value);
    AppendCSVRecord(out, {r.ClusterID, r.AppInstanceID, r.SessionID, r.Component, time, mask,
                          StatsField(r.Stats)});
  };
  auto rows = [&](FeatureReportFn callback) {
    // Moves cluster_id away, so this lambda can run only once, which is how WriteCSV uses it.
    return lila.GetFeatureUsage(ctx, std::move(cluster_id), start, end, std::move(callback));
  };
  static constexpr std::string_view kColumns[] = {
      "cluster_id", "app_instance_id", "session_id", "component", "time", "feature_mask", "stats"};
  // Awaited here, not returned, because `rows` refers to this coroutine's parameters, which must
  // live until the reading ends.
  co_return co_await WriteCSV<records::FeatureReport>(output, kColumns, fields, rows);
}

asio::awaitable<Status> WriteLicenseUsageCSV(Lila& lila, const Context& ctx, CSVOutput& output,
                                             Time start, Time end) {
  auto fields = [](std::string& out, const records::LicenseUsageReport& r) {
    std::string grant = std::to_string(r.GrantID);
    std::string resource = r.ResourceID.String();
    std::string started = r.Start.FormatRFC3339();
    std::string ended = r.End.FormatRFC3339();
    AppendCSVRecord(out, {grant, r.Feature, r.ClusterID, resource, r.ServiceID, r.ContentType,
                          started, ended, StatsField(r.Stats)});
  };
  auto rows = [&](LicenseUsageFn callback) {
    return lila.GetLicenseUsage(ctx, start, end, std::move(callback));
  };
  // The order must match the values listed in `fields`; nothing checks the two against each other.
  static constexpr std::string_view kColumns[] = {"grant_id",    "feature_name", "cluster_id",
                                                  "resource_id", "service_id",   "content_type",
                                                  "start_time",  "end_time",     "stats"};
  co_return co_await WriteCSV<records::LicenseUsageReport>(output, kColumns, fields, rows);
}

asio::awaitable<Status> WriteFeatureUsageCSV(Lila& lila, const Context& ctx, CSVSink output,
                                             std::string cluster_id, Time start, Time end) {
  // Lives in this coroutine's frame until the listing ends. Its destructor sends nothing, so the
  // last partial block depends on the Flush in WriteCSV.
  BlockBuffer out(std::move(output));
  co_return co_await WriteFeatureUsageCSV(lila, ctx, out, std::move(cluster_id), start, end);
}

asio::awaitable<Status> WriteActiveSessionsCSV(
    const std::vector<records::ActiveSessionEntry>& sessions, CSVSink output) {
  BlockBuffer out(std::move(output));
  auto fields = [](std::string& text, const records::ActiveSessionEntry& e) {
    AppendCSVRecord(text, {std::to_string(e.Count), e.Time.FormatRFC3339()});
  };
  // Walks the vector instead of a storage, with the same contract: the first callback error ends
  // the loop. The caller keeps `sessions` alive until the coroutine finishes.
  auto rows = [&](auto callback) -> asio::awaitable<Status> {
    for (const auto& e : sessions) {
      if (Status st = co_await callback(e); !st.ok()) co_return st;
    }
    co_return Status{};
  };
  static constexpr std::string_view kColumns[] = {"count", "time"};
  co_return co_await WriteCSV<records::ActiveSessionEntry>(out, kColumns, fields, rows);
}

}  // namespace nalu::usage
