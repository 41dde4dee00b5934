// `licenseTracer`: the timing decorator of a LicenseDB.
//
// Forwards every operation to the wrapped LicenseDB and adds one concern:
// a span named after the operation (child of the caller's span, started
// through the process-wide tracer provider on every call) and the elapsed
// time reported to a TraceObserver under the same name. A failed call is
// marked on the span and timed like any other; results and errors come back
// exactly as the wrapped call returned them. Ping, GetSchemaVersion (the
// readiness probe's read) and Close pass straight through, untimed. For the
// streaming reads the time includes the callbacks.
//
// Thread-safety: holds no mutable state; as safe as the wrapped LicenseDB
// and the observer (both are used concurrently).
#pragma once

#include <memory>
#include <string_view>

#include "observe/metrics/trace_observer.h"
#include "storage/license_db.h"

namespace nalu::storage {

// Instrumentation name of the storage component's tracer.
inline constexpr std::string_view kStorageTracerName = "nalu/storage";

class licenseTracer final : public LicenseDB {
 public:
  licenseTracer(std::unique_ptr<LicenseDB> ldb, std::shared_ptr<metrics::TraceObserver> obs)
      : ldb(std::move(ldb)), obs(std::move(obs)) {}

  asio::awaitable<Status> CleanupFeatureUsage(const Context& ctx, Time cutoff) override;
  Status Close() override;
  asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>> CountActiveSessions(
      const Context& ctx, Time from, Time to) override;
  asio::awaitable<Status> ExtendGrant(const Context& ctx, int64_t grant_id, Time t) override;
  asio::awaitable<Status> GetFeatureUsage(const Context& ctx, std::string cluster, Time from,
                                          Time to, FeatureReportFn callback) override;
  asio::awaitable<Result<records::Grant>> GetGrant(const Context& ctx, int64_t grant_id) override;
  asio::awaitable<Status> GetLicenseUsage(const Context& ctx, Time from, Time to,
                                          LicenseUsageFn callback) override;
  asio::awaitable<Result<int64_t>> GetNumberOfGrants(const Context& ctx, std::string feature,
                                                     std::string license_id) override;
  asio::awaitable<Result<records::Report>> GetUsageReport(const Context& ctx) override;
  asio::awaitable<Result<records::Summary>> GetUsageSummary(const Context& ctx) override;
  asio::awaitable<Result<records::Summary>> GetUsageSummaryInterval(
      const Context& ctx, records::Interval interval) override;
  asio::awaitable<Result<records::Summary>> GetUsageSummaryToday(const Context& ctx) override;
  asio::awaitable<Status> Ping() override;
  asio::awaitable<Result<SchemaState>> GetSchemaVersion(const Context& ctx) override;
  asio::awaitable<Result<int64_t>> CountUsedTokens(const Context& ctx, Time from, Time to) override;
  asio::awaitable<Status> SaveCheckIn(const Context& ctx, int64_t grant_id, Time checkin,
                                      std::vector<UsageEntry> entries) override;
  asio::awaitable<Status> SaveFeatureUsage(const Context& ctx,
                                           std::vector<records::FeatureReport> reports) override;
  asio::awaitable<Result<int64_t>> SaveGrant(const Context& ctx, std::string feature,
                                             std::string license_id, Time checkout, Time expiry,
                                             std::string service_id, records::ID resource,
                                             std::string cluster_id) override;
  asio::awaitable<Status> SaveLicense(const Context& ctx, std::string license_id,
                                      std::string product_id) override;
  asio::awaitable<Result<SummaryUpdate>> UpdateSummary(const Context& ctx,
                                                       std::vector<records::Feature> features,
                                                       std::vector<int64_t> costs) override;

 private:
  const std::unique_ptr<LicenseDB> ldb;
  const std::shared_ptr<metrics::TraceObserver> obs;
};

}  // namespace nalu::storage
