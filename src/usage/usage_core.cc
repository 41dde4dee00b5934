/*
 * Keeps the usage summary up to date in the background and answers queries from the database. The
 * constructor starts one coroutine on the updater's executor, which updates at once and then at
 * each tick until the context is cancelled; its results feed the process-wide gauges and the log.
 * The skip and conflict fields are touched by that coroutine alone and so have no lock. Queries go
 * straight to the database, and summaries get the entitlement filled in on the way back. Close
 * cancels, waits for the coroutine and then closes the database, in that order.
 */
#include "usage/usage_core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "observe/metrics/family.h"
#include "observe/metrics/service_registry.h"
#include "usage/tick_schedule.h"
#include "util/format.h"
#include "util/mutex.h"

namespace nalu::usage {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<int64_t> FeatureValues(const records::CostTable& table) {
  std::vector<int64_t> out;
  for (auto f : table.Features) out.push_back(f.value);
  return out;
}

// "524288=10,1048576=15", the form of the costs setting.
std::string CostTableText(const std::vector<int64_t>& features, const std::vector<int64_t>& costs) {
  std::string out;
  // Runs to the longer of the two lists and writes "?" for a missing partner: features 1, 2 with
  // the single cost 10 give "1=10,2=?".
  for (size_t i = 0; i < features.size() || i < costs.size(); ++i) {
    if (i > 0) out += ',';
    out += i < features.size() ? std::to_string(features[i]) : "?";
    out += '=';
    out += i < costs.size() ? std::to_string(costs[i]) : "?";
  }
  return out;
}

double UnixSeconds(const Time& t) {
  return static_cast<double>(t.ToUnix()) + static_cast<double>(t.Nanosecond()) / 1e9;
}

// Moves the freshness gauge forward to `t`, never back: several backends of
// one process (or an older time read from the database) share it.
void AdvanceLastUpdate(const Time& t) {
  static Mutex mu;
  // Reading, comparing and setting must be one step; otherwise two threads could both see the old
  // value and the earlier time be written last.
  MutexLock lock(mu);
  metrics::Gauge& gauge = SummaryLastUpdate();
  const double seconds = UnixSeconds(t);
  if (seconds > gauge.Value()) gauge.Set(seconds);
}

}  // namespace

namespace {

// Registers the unlabelled `family` with the service registry and returns
// its one series. A name taken twice is a programming error: the process
// ends.
template <class T>
T& ServiceSeries(const std::shared_ptr<metrics::Family<T>>& family) {
  if (Status s = metrics::ServiceRegistry().Register(family); !s.ok()) {
    log::Logger::WithFields(false, "init", "")
        .Fatalf("failed to register the metric %s: %s", family->name(), s.error());
  }
  return family->WithLabelValues({});
}

}  // namespace

// The static is initialised once, on the first call, even with several threads. That matters
// because registering the same name again would end the process.
metrics::Gauge& SummaryLastUpdate() {
  static metrics::Gauge& gauge = ServiceSeries(metrics::NewGaugeVec(
      "nalu_usage_sessions_last_update_timestamp_seconds",
      "When the usage summary was last brought up to date, in seconds since the epoch (0: not "
      "yet known).",
      {}));
  return gauge;
}

metrics::Counter& CostTableConflicts() {
  static metrics::Counter& counter = ServiceSeries(metrics::NewCounterVec(
      "nalu_summary_cost_table_conflicts_total",
      "Summary updates that recomputed the whole summary because it had been computed with "
      "another cost table.",
      {}));
  return counter;
}

TokenGauges& EntitlementGauges() {
  static TokenGauges gauges{
      ServiceSeries(metrics::NewGaugeVec(
          "nalu_tokens_used",
          "Tokens used in the current entitlement period, as of the last summary update.", {})),
      ServiceSeries(metrics::NewGaugeVec(
          "nalu_tokens_entitled", "Tokens entitled in the current entitlement period.", {}))};
  return gauges;
}

Result<std::shared_ptr<UsageCore>> UsageCore::New(const Context& ctx, asio::any_io_executor updater,
                                                  std::unique_ptr<storage::LicenseDB> db,
                                                  std::chrono::nanoseconds update_interval,
                                                  records::Entitlement entitlement,
                                                  std::optional<records::CostTable> costs) {
  // NextTick divides by the interval, so zero must not get past this point.
  if (update_interval <= std::chrono::nanoseconds::zero()) {
    return Errorf("received invalid update interval: %v (must be greater than 0s)",
                  update_interval);
  }
  // A missing table and an empty one both select the default.
  records::CostTable table =
      costs && costs->size() > 0 ? std::move(*costs) : records::DefaultCostTable();
  return std::shared_ptr<UsageCore>(new UsageCore(ctx, std::move(updater), std::move(db),
                                                  update_interval, entitlement, std::move(table)));
}

// `features_` is computed from the member `costs_`, since the parameter has been moved from by
// then. Members are initialised in declaration order, so `costs_` has to be declared before
// `features_`.
UsageCore::UsageCore(const Context& ctx, asio::any_io_executor updater,
                     std::unique_ptr<storage::LicenseDB> db,
                     std::chrono::nanoseconds update_interval, records::Entitlement entitlement,
                     records::CostTable costs)
    : db_(std::move(db)),
      costs_(std::move(costs)),
      features_(FeatureValues(costs_)),
      entitlement_(std::move(entitlement)),
      update_interval_(update_interval),
      logger_(log::Logger::WithFields(true, "update-summary", "")) {
  SummaryLastUpdate();  // exposed from the start, 0 until known
  // The derived context lets Close stop the updater without cancelling the caller's context.
  std::tie(ctx_, cancel_) = ctx.WithCancel();
  EntitlementGauges().entitled.Set(static_cast<double>(entitlement_.Entitled));
  updater_ended_ = updater_done_.get_future();
  work_.emplace(updater);
  // Started last, because the coroutine may run on another thread before the constructor returns
  // and uses the members set above.
  asio::co_spawn(updater, RunUpdater(), [this](std::exception_ptr e) {
    work_.reset();
    // Once this is set, Close can return and the object may be destroyed. So `work_` is released
    // before it, and what follows uses only the local `e`.
    updater_done_.set_value();
    if (e) std::rethrow_exception(e);
  });
}

// An error from closing the database is lost here; a caller that wants it has to call Close first.
UsageCore::~UsageCore() { (void)Close(); }

Status UsageCore::Close() {
  Status result;
  // Later calls do nothing and return a default Status, even if the first one failed; a concurrent
  // call blocks until the first is done.
  std::call_once(close_once_, [&] {
    cancel_();
    // The updater ends on the cancellation, on its own executor.
    updater_ended_.wait();
    result = db_->Close();
  });
  return result;
}

asio::awaitable<void> UsageCore::RunUpdater() {
  // The first update comes before t0 is taken, so its length does not count against the first
  // interval.
  co_await UpdateOnce();
  // Ticks fall due at t0 + k * interval; a tick taken late stands for every
  // tick due up to that moment (one held, the others dropped). A deadline
  // beyond the clock's range is its end: the wait lasts until Close.
  const Clock::time_point t0 = Clock::now();
  Clock::time_point next = NextTick(t0, update_interval_, t0);
  while (!ctx_.Done()) {
    if (Clock::now() < next && !co_await WaitUntil(next)) break;
    // Computed before the update, so the update's own length counts. With a 60 s interval, a tick
    // at 60 s sets the next to 120 s; if the update lasts until 210 s, the loop goes on without
    // waiting, sets 240 s and runs once for both 120 s and 180 s.
    next = NextTick(t0, update_interval_, Clock::now());
    co_await UpdateOnce();
  }
}

asio::awaitable<void> UsageCore::UpdateOnce() {
  // Taken before the update, since data arriving while it runs may not be included; the gauge must
  // not claim more.
  const Time started = Time::Now();
  auto update = co_await db_->UpdateSummary(ctx_, costs_.Features, costs_.Costs);
  if (!update.ok()) {
    logger_.Errorf("failed to update summary: %v", update.error());
    // A failed update leaves the gauges and the skip tracking as they were, and the loop tries
    // again at the next tick.
    co_return;
  }
  if (update->state_updated_at) AdvanceLastUpdate(*update->state_updated_at);
  // Counted after skipped updates too, so the gauge does not depend on which instance updated the
  // summary. A storage without this count is passed over in silence.
  auto used = co_await db_->CountUsedTokens(ctx_, entitlement_.Start, entitlement_.End);
  if (used.ok()) {
    EntitlementGauges().used.Set(static_cast<double>(*used));
  } else if (!used.error().Is(ErrorKind::kNotImplemented)) {
    logger_.Errorf("failed to count the tokens used in the entitlement period: %v", used.error());
  }
  using Mode = storage::SummaryUpdate::Mode;
  if (update->mode == Mode::kSkipped) {
    NoteSkipped(*update);
  } else {
    AdvanceLastUpdate(started);
    NoteUpdated();
  }
  switch (update->mode) {
    case Mode::kIncremental:
      logger_.Debugf("updated summary incrementally: %v instances, %v pings read",
                     update->instances, update->pings);
      break;
    case Mode::kFull:
      logger_.Debugf("recomputed the whole summary (%v): %v instances, %v pings read",
                     update->reason, update->instances, update->pings);
      if (!update->replaced_features.empty() || !update->replaced_costs.empty()) {
        // Counts each conflicting recomputation, whereas the warning below is repeated only when
        // the other table differs from the last one reported.
        CostTableConflicts().Inc();
        std::string theirs = CostTableText(update->replaced_features, update->replaced_costs);
        if (theirs != last_conflict_) {
          logger_.Warnf(
              "the summary was computed with the cost table %v, this instance's is %v: every "
              "instance on one database needs the same cost table, or each update recomputes "
              "the whole summary and its tokens follow whichever instance ran last",
              theirs, CostTableText(features_, costs_.Costs));
          last_conflict_ = std::move(theirs);
        }
      }
      break;
    case Mode::kSkipped:
      logger_.Debugf("skipped summary update: %v", update->reason);
      break;
  }
}

void UsageCore::NoteSkipped(const storage::SummaryUpdate& update) {
  const Clock::time_point now = Clock::now();
  // Only the first skip of a run sets the start; NoteUpdated clears it.
  if (!skipped_since_) skipped_since_ = now;
  if (warned_skipping_) return;
  // Saturates for intervals so long that three of them exceed the clock.
  const auto limit = update_interval_ > Clock::duration::max() / kSkippedIntervalsBeforeWarning
                         ? Clock::duration::max()
                         : std::chrono::duration_cast<Clock::duration>(
                               update_interval_ * kSkippedIntervalsBeforeWarning);
  // Elapsed time decides, not the number of skips: skips at 0, 60 and 120 s span 120 s, which is
  // two intervals.
  if (now - *skipped_since_ < limit) return;
  warned_skipping_ = true;
  // Zero means that no update time is known yet, which the message says in words instead of
  // printing 1970.
  const double last = SummaryLastUpdate().Value();
  logger_.Warnf(
      "summary updates skipped for %v (%v intervals): another session holds the summary lock "
      "(%v); the summary was last brought up to date %v",
      FormatDuration(now - *skipped_since_), kSkippedIntervalsBeforeWarning, update.reason,
      last > 0 ? "at " + Time::FromUnix(static_cast<int64_t>(last)).Local().FormatRFC3339()
               : std::string("at an unknown time"));
}

void UsageCore::NoteUpdated() {
  // The resumption is logged only if a warning went out. That flag also implies that
  // `skipped_since_` is set, and it is read here before the reset below.
  if (warned_skipping_) {
    logger_.Infof("summary updates resumed after %v of skipped updates",
                  FormatDuration(Clock::now() - *skipped_since_));
  }
  skipped_since_.reset();
  warned_skipping_ = false;
}

// Returns true when the time has come and false when the context was cancelled.
asio::awaitable<bool> UsageCore::WaitUntil(Clock::time_point t) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the cancel callback, which may run on Close's thread after
  // this wait has ended; the timer is only touched on the updater's thread.
  auto timer = std::make_shared<asio::steady_timer>(ex, t);
  auto registration = ctx_.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  // Catches a cancellation that came before the wait began, when cancelling the timer would have
  // had nothing to stop. It has to follow the registration, or a cancellation between the two
  // would be missed.
  if (ctx_.Done()) co_return false;
  boost::system::error_code ec;
  // Cancelling the timer completes the wait with an error; it goes into `ec` instead of being
  // thrown, and the context decides the result.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ctx_.Done();
}

// The entitlement comes from this object's settings, so it overwrites whatever the storage put in
// these fields. An error passes through unchanged.
Result<records::Summary> UsageCore::Complete(Result<records::Summary> summary) const {
  if (!summary.ok()) return summary;
  summary->Start = entitlement_.Start;
  summary->End = entitlement_.End;
  summary->Entitled = entitlement_.Entitled;
  return summary;
}

asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>> UsageCore::GetActiveSessions(
    const Context& ctx, Time start, Time end) {
  co_return co_await db_->CountActiveSessions(ctx, start, end);
}

asio::awaitable<Status> UsageCore::GetFeatureUsage(const Context& ctx, std::string cluster_id,
                                                   Time start, Time end, FeatureReportFn callback) {
  co_return co_await db_->GetFeatureUsage(ctx, std::move(cluster_id), start, end,
                                          std::move(callback));
}

asio::awaitable<Status> UsageCore::GetLicenseUsage(const Context& ctx, Time start, Time end,
                                                   LicenseUsageFn callback) {
  co_return co_await db_->GetLicenseUsage(ctx, start, end, std::move(callback));
}

asio::awaitable<Result<records::Report>> UsageCore::GetUsageReport(const Context& ctx) {
  co_return co_await db_->GetUsageReport(ctx);
}

asio::awaitable<Result<records::Summary>> UsageCore::GetUsageSummary(const Context& ctx) {
  co_return Complete(co_await db_->GetUsageSummary(ctx));
}

asio::awaitable<Result<records::Summary>> UsageCore::GetUsageSummaryInterval(
    const Context& ctx, records::Interval interval) {
  // The interval is not checked here; refusing an unknown one is left to the storage.
  co_return Complete(co_await db_->GetUsageSummaryInterval(ctx, std::move(interval)));
}

asio::awaitable<Result<records::Summary>> UsageCore::GetUsageSummaryToday(const Context& ctx) {
  co_return Complete(co_await db_->GetUsageSummaryToday(ctx));
}

asio::awaitable<Status> UsageCore::RecordFeatures(const Context& ctx,
                                                  std::vector<records::FeatureReport> reports) {
  // Does not trigger an update: the used-tokens gauge moves with the updater's next pass at the
  // earliest.
  co_return co_await db_->SaveFeatureUsage(ctx, std::move(reports));
}

asio::awaitable<Result<SchemaState>> UsageCore::GetSchemaVersion(const Context& ctx) {
  co_return co_await db_->GetSchemaVersion(ctx);
}

}  // namespace nalu::usage
