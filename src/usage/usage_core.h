// `UsageCore`: the backend behind the HTTP service, the one implementation of
// `Lila`. It owns the (decorated) storage, the cost table that prices feature
// use in tokens, the `Entitlement`, and the summary updater: a coroutine that
// recomputes the usage sessions (storage `UpdateSummary`) at construction and
// then on every tick of a steady ticker.
//
// The updater runs on an executor the caller hands in (start-up: an
// io_context with a thread of its own, beside the workers), so it waits
// without blocking and never occupies a worker's event loop. UsageCore
// starts no thread. Lifetime: the caller keeps that executor's context
// running from New until Close has returned; Close cancels the updater and
// waits on its own thread until the updater has ended there. Until then the
// updater keeps work on the context, so its run() does not return early.
//
// Ticker rhythm: ticks fall due every `update_interval` counted from the end
// of the first update. Updates never overlap; a tick that falls due during an
// update is held (at most one) and taken as soon as the update ends, further
// ones are dropped, and the rhythm then follows the ticker again. An
// interval whose next tick lies beyond the steady clock's range (the
// longest durations the configuration accepts) never ticks. A failed
// update logs "failed to update summary: <error>" and the next tick retries.
// Every other update logs one debug line: incremental, recomputed in full
// (with the storage's reason), or skipped because another service on the
// same database was computing. A full computation that replaced a summary
// of another cost table also counts in CostTableConflicts() and logs a
// warning naming both tables, once for each table it meets in a row. After
// each update that did not fail (skipped ones too: another service may have
// computed) the tokens used in the entitlement period are counted once into
// EntitlementGauges(), so a scrape reads a number and never the database.
//
// Freshness: SummaryLastUpdate() holds when the summary was last brought up
// to date: the start of this updater's last successful update, or the time
// the database records for the last computation by any session (read at
// every update, so also at the first one, at start), whichever is later.
// When updates have been skipped for kSkippedIntervalsBeforeWarning
// intervals in a row because another session holds the summary lock, one
// warning says so; the first update after it logs one info line.
//
// Thread-safety: every Lila operation may be called concurrently from any
// thread; the cost table and the entitlement are fixed at construction and
// only read afterwards. Close is called once, from a thread that is not the
// updater's; no other operation follows it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "observe/metrics/counter.h"
#include "observe/metrics/gauge.h"
#include "records/pricing.h"
#include "storage/license_db.h"
#include "usage/lila.h"
#include "util/context.h"
#include "util/logging.h"
#include "util/result.h"
#include "util/time.h"

namespace nalu::usage {

namespace asio = boost::asio;

class UsageCore final : public Lila {
 public:
  // Fails with "received invalid update interval: <d> (must be greater than
  // 0s)" when `update_interval` <= 0; nothing is started then. Otherwise
  // starts the updater on `updater`, whose first update runs at once, and
  // returns. The updater's root context derives from `ctx` (which should
  // carry no deadline). `costs` replaces the defaults when given and not
  // empty.
  static Result<std::shared_ptr<UsageCore>> New(
      const Context& ctx, asio::any_io_executor updater, std::unique_ptr<storage::LicenseDB> db,
      std::chrono::nanoseconds update_interval, records::Entitlement entitlement = {},
      std::optional<records::CostTable> costs = std::nullopt);

  // Closes the backend unless Close already ran.
  ~UsageCore() override;
  UsageCore(const UsageCore&) = delete;
  UsageCore& operator=(const UsageCore&) = delete;

  // Cancels the updater (a running update is aborted and logged as failed),
  // waits until it has ended, then closes the storage and returns its result.
  // Later calls do nothing and succeed. Blocks: never call it on the
  // updater's executor.
  Status Close() override;

  asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>> GetActiveSessions(
      const Context& ctx, Time start, Time end) override;
  asio::awaitable<Status> GetFeatureUsage(const Context& ctx, std::string cluster_id, Time start,
                                          Time end, FeatureReportFn callback) override;
  asio::awaitable<Status> GetLicenseUsage(const Context& ctx, Time start, Time end,
                                          LicenseUsageFn callback) override;
  asio::awaitable<Result<records::Report>> GetUsageReport(const Context& ctx) override;
  // The storage's summary with start, end and entitled from the entitlement.
  asio::awaitable<Result<records::Summary>> GetUsageSummary(const Context& ctx) override;
  asio::awaitable<Result<records::Summary>> GetUsageSummaryInterval(
      const Context& ctx, records::Interval interval) override;
  asio::awaitable<Result<records::Summary>> GetUsageSummaryToday(const Context& ctx) override;
  asio::awaitable<Status> RecordFeatures(const Context& ctx,
                                         std::vector<records::FeatureReport> reports) override;
  // The storage's version row, read under `ctx`.
  asio::awaitable<Result<SchemaState>> GetSchemaVersion(const Context& ctx) override;

  const records::CostTable& costs() const { return costs_; }
  const records::Entitlement& entitlement() const { return entitlement_; }
  std::chrono::nanoseconds update_interval() const { return update_interval_; }

 private:
  UsageCore(const Context& ctx, asio::any_io_executor updater,
            std::unique_ptr<storage::LicenseDB> db, std::chrono::nanoseconds update_interval,
            records::Entitlement entitlement, records::CostTable costs);

  // The updater task: the first update, then one per tick until cancelled.
  asio::awaitable<void> RunUpdater();
  // One update; a failure is logged.
  asio::awaitable<void> UpdateOnce();
  // Waits until `t`; false when the root context was cancelled first.
  asio::awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point t);
  // Notes a run of skipped updates, and its end; see the header comment.
  void NoteSkipped(const storage::SummaryUpdate& update);
  void NoteUpdated();
  // The entitlement step of the summary operations.
  Result<records::Summary> Complete(Result<records::Summary> summary) const;

  const std::unique_ptr<storage::LicenseDB> db_;
  const records::CostTable costs_;
  const std::vector<int64_t> features_;  // costs_.Features as numbers
  const records::Entitlement entitlement_;
  const std::chrono::nanoseconds update_interval_;
  const log::Logger logger_;

  Context ctx_;                   // root context of the updater
  std::function<void()> cancel_;  // cancels ctx_

  // Work on the updater's context from the start until the updater has
  // ended; `updater_ended_` is ready from then on.
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work_;
  std::promise<void> updater_done_;
  std::future<void> updater_ended_;

  std::once_flag close_once_;
  // The other cost table last warned about; only the updater touches it.
  std::string last_conflict_;
  // The first skipped update of the current run of skipped ones, and whether
  // the run was warned about; only the updater touches them.
  std::optional<std::chrono::steady_clock::time_point> skipped_since_;
  bool warned_skipping_ = false;
};

// Skipped updates in a row, counted in update intervals, before the warning.
inline constexpr int kSkippedIntervalsBeforeWarning = 3;

// nalu_usage_sessions_last_update_timestamp_seconds on the service registry (made
// on first use): when the usage summary was last brought up to date, in
// seconds since the epoch; 0 until known.
metrics::Gauge& SummaryLastUpdate();

// nalu_summary_cost_table_conflicts_total on the service registry (made
// on first use): updates that recomputed the whole summary because another
// cost table had computed it.
metrics::Counter& CostTableConflicts();

// The entitlement gauges on the service registry (made on first use):
// nalu_tokens_used, the tokens of the sessions that started in the
// entitlement period (its unset bounds open), as of the last summary update;
// and nalu_tokens_entitled, the tokens entitled in that period. An alert
// compares the two (packaging/prometheus/nalu-alerts.yml).
struct TokenGauges {
  metrics::Gauge& used;
  metrics::Gauge& entitled;
};
TokenGauges& EntitlementGauges();

}  // namespace nalu::usage
