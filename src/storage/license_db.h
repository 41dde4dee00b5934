// `LicenseDB`: every read and write of the service's database, as one
// interface of coroutines returning errors as values.
//
// The PostgreSQL implementation is pg::LicenseDB (storage/pg/license_db.h);
// the timing decorator (storage/license_tracer.h) wraps any LicenseDB. Each
// operation takes the caller's Context (cancellation, deadline, span); a
// cancelled or expired context aborts the running statement and comes back
// as that statement's error. Nothing here logs or retries.
//
// Thread-safety: implementations are used by all workers and the summary
// updater at once; every method may be called concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/active_session_entry.h"
#include "records/feature.h"
#include "records/feature_report.h"
#include "records/grant.h"
#include "records/id.h"
#include "records/license_usage_report.h"
#include "records/report.h"
#include "records/summary.h"
#include "util/context.h"
#include "util/result.h"
#include "util/time.h"

namespace nalu::storage {

namespace asio = boost::asio;

// The SQLSTATE that an error carries when no database connection was free
// in time: the server's too_many_connections, which the pool uses for its
// own refusal too (kind kTimedOut). Wrapping keeps it, so callers several
// layers up can answer such a failure 503 with Retry-After.
inline constexpr std::string_view kNoConnectionFree = "53300";
inline bool NoConnectionFree(const Error& e) { return e.sqlstate() == kNoConnectionFree; }

// One recorded use of a grant, as SaveCheckIn stores it.
struct UsageEntry {
  Time CheckOut;
  Time CheckIn;
  records::ID ResourceID;
  std::string ContentType;
  std::string Stats;  // raw JSON; empty is stored as NULL
};

// The row of the version table `nalu.schema_migrations`.
struct SchemaState {
  int64_t version = 0;
  bool dirty = false;
};

// What one UpdateSummary did with the usage sessions.
struct SummaryUpdate {
  enum class Mode {
    kIncremental,  // the instances with changed pings were recomputed
    kFull,         // every session was recomputed; `reason` says why
    kSkipped,      // another summary computation was running: nothing done
  };
  Mode mode = Mode::kFull;
  std::string reason;
  int64_t instances = 0;  // instances whose pings were read
  int64_t pings = 0;      // pings read
  // When a full computation replaced a summary computed with another cost
  // table (by another instance, say): that table's features and costs.
  // Empty otherwise.
  std::vector<int64_t> replaced_features;
  std::vector<int64_t> replaced_costs;
  // When the computation that left the stored state ran (by any session),
  // as read before this update; unset when there is no state or it does not
  // say. After a skipped update it tells how fresh the other session's
  // summary is.
  std::optional<Time> state_updated_at;

  friend bool operator==(const SummaryUpdate&, const SummaryUpdate&) = default;
};

// "db: function not implemented" (kNotImplemented).
inline Error ErrNotImplemented() {
  return Error("db: function not implemented", ErrorKind::kNotImplemented);
}

// Row callbacks of the streaming reads. They may wait (an export writes
// each row to its client); an error stops the reading and is returned as is.
using FeatureReportFn = std::function<asio::awaitable<Status>(const records::FeatureReport&)>;
using LicenseUsageFn = std::function<asio::awaitable<Status>(const records::LicenseUsageReport&)>;

class LicenseDB {
 public:
  virtual ~LicenseDB() = default;

  // Deletes the pings whose time is at or before `cutoff`.
  virtual asio::awaitable<Status> CleanupFeatureUsage(const Context& ctx, Time cutoff) = 0;
  // Closes the connections once; later operations fail. Never fails.
  virtual Status Close() = 0;
  // Not implemented by the PostgreSQL storage: ErrNotImplemented.
  virtual asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>> CountActiveSessions(
      const Context& ctx, Time from, Time to) = 0;
  // Sets the check-in and expiry time of a grant; an unknown id is no error.
  virtual asio::awaitable<Status> ExtendGrant(const Context& ctx, int64_t grant_id, Time t) = 0;
  // Streams the pings with from <= time <= to (of one cluster unless
  // `cluster` is empty), ordered by application instance.
  virtual asio::awaitable<Status> GetFeatureUsage(const Context& ctx, std::string cluster,
                                                  Time from, Time to, FeatureReportFn callback) = 0;
  // The grant with its feature and licence; all-empty when unknown.
  virtual asio::awaitable<Result<records::Grant>> GetGrant(const Context& ctx,
                                                           int64_t grant_id) = 0;
  // Streams the recorded grant uses that started between from and to.
  virtual asio::awaitable<Status> GetLicenseUsage(const Context& ctx, Time from, Time to,
                                                  LicenseUsageFn callback) = 0;
  // Grants of a feature under a licence that are not checked in now.
  virtual asio::awaitable<Result<int64_t>> GetNumberOfGrants(const Context& ctx,
                                                             std::string feature,
                                                             std::string license_id) = 0;
  // The per-feature grant report as of the last summary update.
  virtual asio::awaitable<Result<records::Report>> GetUsageReport(const Context& ctx) = 0;
  // Tokens used in all and sessions active now.
  virtual asio::awaitable<Result<records::Summary>> GetUsageSummary(const Context& ctx) = 0;
  // Tokens per day, week or month, and sessions active now.
  virtual asio::awaitable<Result<records::Summary>> GetUsageSummaryInterval(
      const Context& ctx, records::Interval interval) = 0;
  // Today's bucket, tokens used in all and sessions active now.
  virtual asio::awaitable<Result<records::Summary>> GetUsageSummaryToday(const Context& ctx) = 0;
  // Runs the empty statement on a pooled connection, without a deadline.
  virtual asio::awaitable<Status> Ping() = 0;
  // Reads the schema's version row (kNoRows when the table has none); a
  // round trip to the database under `ctx`, so it also serves as a ping with
  // a deadline. Storages without a version table: ErrNotImplemented.
  virtual asio::awaitable<Result<SchemaState>> GetSchemaVersion(const Context& ctx) {
    (void)ctx;
    co_return ErrNotImplemented();
  }
  // Tokens of the summary's sessions that started in [from, to] (an unset
  // bound: no limit on that side); 0 without sessions. Storages without a
  // summary: ErrNotImplemented.
  virtual asio::awaitable<Result<int64_t>> CountUsedTokens(const Context& ctx, Time from, Time to) {
    (void)ctx;
    (void)from;
    (void)to;
    co_return ErrNotImplemented();
  }
  // Sets the grant's check-in time and stores its uses, all or nothing.
  virtual asio::awaitable<Status> SaveCheckIn(const Context& ctx, int64_t grant_id, Time checkin,
                                              std::vector<UsageEntry> entries) = 0;
  // Stores the pings in one statement, all or nothing; an empty list runs
  // nothing.
  virtual asio::awaitable<Status> SaveFeatureUsage(const Context& ctx,
                                                   std::vector<records::FeatureReport> reports) = 0;
  // Stores a grant (and its feature row when new) in one transaction;
  // returns the grant's id.
  virtual asio::awaitable<Result<int64_t>> SaveGrant(const Context& ctx, std::string feature,
                                                     std::string license_id, Time checkout,
                                                     Time expiry, std::string service_id,
                                                     records::ID resource,
                                                     std::string cluster_id) = 0;
  // Stores the licence and product pair unless it is stored already.
  virtual asio::awaitable<Status> SaveLicense(const Context& ctx, std::string license_id,
                                              std::string product_id) = 0;
  // Brings the usage sessions up to date with the pings and the cost table
  // (recomputing only what changed when it can), then recomputes the grant
  // totals. While another computation runs on the database, does neither
  // and answers kSkipped.
  virtual asio::awaitable<Result<SummaryUpdate>> UpdateSummary(
      const Context& ctx, std::vector<records::Feature> features, std::vector<int64_t> costs) = 0;
};

}  // namespace nalu::storage
