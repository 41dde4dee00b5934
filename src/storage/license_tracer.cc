/*
 * Wraps another LicenseDB so that a traced call gets its own span and one duration report. A
 * traced method is a coroutine that opens a CallTrace, awaits the same operation on ldb with the
 * context taken from that CallTrace, and passes the outcome through Done, which reports it and
 * hands it back unchanged. Per-call state lives in the coroutine frame; calls share just the ldb
 * and obs pointers. Close, Ping and GetSchemaVersion bypass CallTrace and forward directly.
 */
#include "storage/license_tracer.h"

#include <chrono>
#include <utility>

#include "observe/tracing/tracer.h"

namespace nalu::storage {

namespace {

using Clock = std::chrono::steady_clock;

// The span and timing of one call; Finish (or, on an abnormal end, the
// destructor) reports the time, marks a failure and ends the span.
class CallTrace {
 public:
  // Keeps name as a view and obs as a reference, so both must outlive this object. The methods
  // below pass string literals and the observer that licenseTracer holds.
  CallTrace(const Context& ctx, std::string_view name, metrics::TraceObserver& obs)
      : name_(name), obs_(obs) {
    // The tracer is looked up anew for each call, so a provider installed later takes effect on
    // the next call without rebuilding the licenseTracer.
    auto [span_ctx, span] = tracing::Tracer(std::string(kStorageTracerName)).Start(ctx, name);
    ctx_ = std::move(span_ctx);
    span_ = std::move(span);
    // Read last, so the cost of starting the span is not counted as database time.
    start_ = Clock::now();
  }
  // A copy would carry its own done_ flag, and its destructor would report the same call a second
  // time.
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;
  // Does nothing after Done. If an exception leaves the coroutine or its frame is destroyed while
  // suspended, this still reports the time and ends the span, with no error status because no
  // Error is at hand.
  ~CallTrace() { Finish(nullptr); }

  // The wrapped call must get this context rather than the caller's, so that spans started further
  // down hang under this one.
  const Context& ctx() const { return ctx_; }

  void Finish(const Error* err) {
    // The first call wins: Done normally gets here first, and the destructor's later call returns
    // at once.
    if (done_) return;
    done_ = true;
    // The elapsed time is computed before the error is recorded and the span ended, so that work
    // is not measured. Failed calls are reported too.
    obs_.ObserveDBTiming(
        ctx_, name_, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_));
    if (err) {
      span_.SetStatus(tracing::StatusCode::kError, err->message());
      span_.RecordError(*err);
    }
    span_.End();
  }

  // Works for both Status and Result<T>, since it needs only ok() and error(). The pointer given
  // to Finish refers to the local result, which stays alive until Finish has returned.
  template <class R>
  R Done(R result) {
    Finish(result.ok() ? nullptr : &result.error());
    return result;
  }

 private:
  std::string_view name_;
  metrics::TraceObserver& obs_;
  Context ctx_;
  tracing::Span span_;
  Clock::time_point start_;
  bool done_ = false;
};

}  // namespace

// An asio awaitable starts lazily: the span and the clock begin when the returned object is first
// awaited, not when this method is called. ctx is a reference and must still be alive then.
asio::awaitable<Status> licenseTracer::CleanupFeatureUsage(const Context& ctx, Time cutoff) {
  CallTrace t(ctx, "CleanupFeatureUsage", *obs);
  co_return t.Done(co_await ldb->CleanupFeatureUsage(t.ctx(), cutoff));
}

// Not a coroutine: it runs at once and returns the wrapped Status directly.
Status licenseTracer::Close() { return ldb->Close(); }

asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>>
licenseTracer::CountActiveSessions(const Context& ctx, Time from, Time to) {
  CallTrace t(ctx, "CountActiveSessions", *obs);
  co_return t.Done(co_await ldb->CountActiveSessions(t.ctx(), from, to));
}

asio::awaitable<Status> licenseTracer::ExtendGrant(const Context& ctx, int64_t grant_id, Time tm) {
  CallTrace t(ctx, "ExtendGrant", *obs);
  co_return t.Done(co_await ldb->ExtendGrant(t.ctx(), grant_id, tm));
}

asio::awaitable<Status> licenseTracer::GetFeatureUsage(const Context& ctx, std::string cluster,
                                                       Time from, Time to,
                                                       FeatureReportFn callback) {
  CallTrace t(ctx, "GetFeatureUsage", *obs);
  // The co_await finishes before Done runs, so the span stays open for the whole stream, callbacks
  // included.
  co_return t.Done(
      co_await ldb->GetFeatureUsage(t.ctx(), std::move(cluster), from, to, std::move(callback)));
}

asio::awaitable<Result<records::Grant>> licenseTracer::GetGrant(const Context& ctx,
                                                                int64_t grant_id) {
  CallTrace t(ctx, "GetGrant", *obs);
  co_return t.Done(co_await ldb->GetGrant(t.ctx(), grant_id));
}

asio::awaitable<Status> licenseTracer::GetLicenseUsage(const Context& ctx, Time from, Time to,
                                                       LicenseUsageFn callback) {
  CallTrace t(ctx, "GetLicenseUsage", *obs);
  co_return t.Done(co_await ldb->GetLicenseUsage(t.ctx(), from, to, std::move(callback)));
}

asio::awaitable<Result<int64_t>> licenseTracer::GetNumberOfGrants(const Context& ctx,
                                                                  std::string feature,
                                                                  std::string license_id) {
  CallTrace t(ctx, "GetNumberOfGrants", *obs);
  co_return t.Done(
      co_await ldb->GetNumberOfGrants(t.ctx(), std::move(feature), std::move(license_id)));
}

asio::awaitable<Result<records::Report>> licenseTracer::GetUsageReport(const Context& ctx) {
  CallTrace t(ctx, "GetUsageReport", *obs);
  co_return t.Done(co_await ldb->GetUsageReport(t.ctx()));
}

asio::awaitable<Result<records::Summary>> licenseTracer::GetUsageSummary(const Context& ctx) {
  CallTrace t(ctx, "GetUsageSummary", *obs);
  co_return t.Done(co_await ldb->GetUsageSummary(t.ctx()));
}

asio::awaitable<Result<records::Summary>> licenseTracer::GetUsageSummaryInterval(
    const Context& ctx, records::Interval interval) {
  CallTrace t(ctx, "GetUsageSummaryInterval", *obs);
  co_return t.Done(co_await ldb->GetUsageSummaryInterval(t.ctx(), std::move(interval)));
}

asio::awaitable<Result<records::Summary>> licenseTracer::GetUsageSummaryToday(const Context& ctx) {
  CallTrace t(ctx, "GetUsageSummaryToday", *obs);
  co_return t.Done(co_await ldb->GetUsageSummaryToday(t.ctx()));
}

asio::awaitable<Status> licenseTracer::Ping() { co_return co_await ldb->Ping(); }

asio::awaitable<Result<SchemaState>> licenseTracer::GetSchemaVersion(const Context& ctx) {
  co_return co_await ldb->GetSchemaVersion(ctx);
}

// Done looks only at ok(), so a count of 0 is a success and leaves the span unmarked.
asio::awaitable<Result<int64_t>> licenseTracer::CountUsedTokens(const Context& ctx, Time from,
                                                                Time to) {
  CallTrace t(ctx, "CountUsedTokens", *obs);
  co_return t.Done(co_await ldb->CountUsedTokens(t.ctx(), from, to));
}

asio::awaitable<Status> licenseTracer::SaveCheckIn(const Context& ctx, int64_t grant_id,
                                                   Time checkin, std::vector<UsageEntry> entries) {
  CallTrace t(ctx, "SaveCheckIn", *obs);
  co_return t.Done(co_await ldb->SaveCheckIn(t.ctx(), grant_id, checkin, std::move(entries)));
}

asio::awaitable<Status> licenseTracer::SaveFeatureUsage(
    const Context& ctx, std::vector<records::FeatureReport> reports) {
  CallTrace t(ctx, "SaveFeatureUsage", *obs);
  co_return t.Done(co_await ldb->SaveFeatureUsage(t.ctx(), std::move(reports)));
}

asio::awaitable<Result<int64_t>> licenseTracer::SaveGrant(const Context& ctx, std::string feature,
                                                          std::string license_id, Time checkout,
                                                          Time expiry, std::string service_id,
                                                          records::ID resource,
                                                          std::string cluster_id) {
  CallTrace t(ctx, "SaveGrant", *obs);
  // The strings are by-value parameters stored in the coroutine frame, so they can be moved from
  // here even though the caller's full expression may have ended.
  co_return t.Done(co_await ldb->SaveGrant(t.ctx(), std::move(feature), std::move(license_id),
                                           checkout, expiry, std::move(service_id), resource,
                                           std::move(cluster_id)));
}

asio::awaitable<Status> licenseTracer::SaveLicense(const Context& ctx, std::string license_id,
                                                   std::string product_id) {
  CallTrace t(ctx, "SaveLicense", *obs);
  co_return t.Done(
      co_await ldb->SaveLicense(t.ctx(), std::move(license_id), std::move(product_id)));
}

asio::awaitable<Result<SummaryUpdate>> licenseTracer::UpdateSummary(
    const Context& ctx, std::vector<records::Feature> features, std::vector<int64_t> costs) {
  CallTrace t(ctx, "UpdateSummary", *obs);
  co_return t.Done(co_await ldb->UpdateSummary(t.ctx(), std::move(features), std::move(costs)));
}

}  // namespace nalu::storage
