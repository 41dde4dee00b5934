// The PostgreSQL implementation of storage::LicenseDB.
//
// One field, the connection pool; all state lives in the database (schema
// `nalu`, written into every statement). Each statement runs on a
// connection leased for it alone; SaveGrant, SaveCheckIn and UpdateSummary
// group theirs in one transaction, which always ends through FinalizePgxTx
// (statements.h, with the other statement helpers). Parameters are
// typed and travel separately from the statement text, so no outside input
// ever becomes SQL text. Large reads stream row by row (single-row mode).
//
// Thread-safety: safe for concurrent use from every worker thread; the pool
// attaches each leased connection to the calling coroutine's executor.
#pragma once

#include <memory>
#include <string_view>
#include <thread>

#include "storage/license_db.h"
#include "storage/pg/pool.h"

namespace nalu::pg {

// How SaveFeatureUsage sends a batch: one VALUES tuple of seven parameters
// per report, or seven array parameters expanded by unnest.
enum class BatchForm { kValues, kUnnest };

class LicenseDB final : public storage::LicenseDB {
 public:
  // `read_pool`, when given, serves the streamed listings (GetFeatureUsage,
  // GetLicenseUsage) instead of `pool`: a hot standby's, whose rows may lag
  // the primary's. Everything else uses `pool`.
  explicit LicenseDB(std::shared_ptr<Pool> pool, std::shared_ptr<Pool> read_pool = nullptr)
      : pool_(std::move(pool)), read_pool_(std::move(read_pool)) {}
  ~LicenseDB() override;

  asio::awaitable<Status> CleanupFeatureUsage(const Context& ctx, Time cutoff) override;
  Status Close() override;
  asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>> CountActiveSessions(
      const Context& ctx, Time from, Time to) override;
  asio::awaitable<Status> ExtendGrant(const Context& ctx, int64_t grant_id, Time t) override;
  asio::awaitable<Status> GetFeatureUsage(const Context& ctx, std::string cluster, Time from,
                                          Time to, storage::FeatureReportFn callback) override;
  asio::awaitable<Result<records::Grant>> GetGrant(const Context& ctx, int64_t grant_id) override;
  asio::awaitable<Status> GetLicenseUsage(const Context& ctx, Time from, Time to,
                                          storage::LicenseUsageFn callback) override;
  asio::awaitable<Result<int64_t>> GetNumberOfGrants(const Context& ctx, std::string feature,
                                                     std::string license_id) override;
  asio::awaitable<Result<records::Report>> GetUsageReport(const Context& ctx) override;
  asio::awaitable<Result<records::Summary>> GetUsageSummary(const Context& ctx) override;
  asio::awaitable<Result<records::Summary>> GetUsageSummaryInterval(
      const Context& ctx, records::Interval interval) override;
  asio::awaitable<Result<records::Summary>> GetUsageSummaryToday(const Context& ctx) override;
  asio::awaitable<Status> Ping() override;
  asio::awaitable<Result<storage::SchemaState>> GetSchemaVersion(const Context& ctx) override;
  asio::awaitable<Result<int64_t>> CountUsedTokens(const Context& ctx, Time from, Time to) override;
  asio::awaitable<Status> SaveCheckIn(const Context& ctx, int64_t grant_id, Time checkin,
                                      std::vector<storage::UsageEntry> entries) override;
  asio::awaitable<Status> SaveFeatureUsage(const Context& ctx,
                                           std::vector<records::FeatureReport> reports) override;
  asio::awaitable<Result<int64_t>> SaveGrant(const Context& ctx, std::string feature,
                                             std::string license_id, Time checkout, Time expiry,
                                             std::string service_id, records::ID resource,
                                             std::string cluster_id) override;
  asio::awaitable<Status> SaveLicense(const Context& ctx, std::string license_id,
                                      std::string product_id) override;
  asio::awaitable<Result<storage::SummaryUpdate>> UpdateSummary(
      const Context& ctx, std::vector<records::Feature> features,
      std::vector<int64_t> costs) override;

  // SaveFeatureUsage in a chosen form (benchmarks compare them).
  asio::awaitable<Status> SaveFeatureUsageAs(const Context& ctx, BatchForm form,
                                             const std::vector<records::FeatureReport>& reports);
  // The form SaveFeatureUsage uses for a batch of `n` reports.
  static BatchForm FormFor(size_t n);

  Pool& pool() { return *pool_; }
  // The pool of the listings: the read pool when there is one.
  Pool& read_pool() { return read_pool_ ? *read_pool_ : *pool_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Pool> read_pool_;  // null: the listings use pool_
};

// How the pool shares its connections (see PoolConfig): the listings and
// the export lease theirs as streams.
struct PoolLimits {
  size_t max_stream_conns = 0;  // 0: half the pool
  std::chrono::nanoseconds acquire_timeout{0};
  // Connection string of a hot standby for the listings; empty: none. Its
  // pool holds as many connections as the main pool's stream limit (unless
  // the string sets pool_max_conns), all for streaming, and its sessions
  // are read-only.
  std::string read_conn_string;
};

// Parses the connection string (URI or key=value text; "pool_max_conns"
// sets the pool size, else the larger of 4 and `workers`) and creates the
// pool; opens no connection. A `statement_timeout` above zero bounds every
// statement (see ConnectionLimits). The pool's connections send their cancel
// requests through `cancels`, which must outlive the LicenseDB. Errors:
// "failed to parse connection string: %w".
Result<std::unique_ptr<LicenseDB>> NewLicenseDB(
    const Context& ctx, std::string_view conn_string, CancelSender& cancels,
    size_t workers = std::thread::hardware_concurrency(),
    std::chrono::nanoseconds statement_timeout = std::chrono::nanoseconds(0),
    PoolLimits pool_limits = {});

}  // namespace nalu::pg
