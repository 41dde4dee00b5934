// The backend interface behind the HTTP service.
//
// Every operation but Close is a coroutine that takes the caller's context
// (cancellation, deadline, span) and passes it on to the storage. Row
// callbacks are called once per row in the storage's order; an error they
// return ends the iteration and is returned unchanged. Implementations are
// safe for concurrent use by all request handlers. Close is called once, by
// start-up, after the HTTP server has stopped, from a thread that is not
// one of the I/O threads.
//
// GetSchemaVersion serves the readiness probe (/readyz): it reads the version
// row of the schema under the caller's context, so its answer also shows
// that the database answers within the context's deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "records/active_session_entry.h"
#include "records/feature_report.h"
#include "records/license_usage_report.h"
#include "records/report.h"
#include "records/summary.h"
#include "storage/license_db.h"
#include "util/context.h"
#include "util/result.h"
#include "util/time.h"

namespace nalu::usage {

// The row callbacks of the listings are the storage's own: called once per
// row, they may wait (an export writes each row to its client); an error
// they return ends the reading and is returned unchanged.
using storage::FeatureReportFn;
using storage::LicenseUsageFn;
using SchemaState = storage::SchemaState;

class Lila {
 public:
  virtual ~Lila() = default;

  // Stops whatever the backend runs of its own and closes the storage; its
  // result is the storage's. Called once, after the last request ended.
  virtual Status Close() = 0;
  // The active-session curve over `start`..`end` as the storage counts it;
  // a storage without that count answers kNotImplemented.
  virtual boost::asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>>
  GetActiveSessions(const Context& ctx, Time start, Time end) = 0;
  // Calls `callback` with each ping whose time lies in `start`..`end`, of
  // cluster `cluster_id` unless it is empty, in the storage's order.
  virtual boost::asio::awaitable<Status> GetFeatureUsage(const Context& ctx, std::string cluster_id,
                                                         Time start, Time end,
                                                         FeatureReportFn callback) = 0;
  // Calls `callback` with each recorded grant use that started in
  // `start`..`end`, in the storage's order.
  virtual boost::asio::awaitable<Status> GetLicenseUsage(const Context& ctx, Time start, Time end,
                                                         LicenseUsageFn callback) = 0;
  // The per-feature grant report as of the last summary update.
  virtual boost::asio::awaitable<Result<records::Report>> GetUsageReport(const Context& ctx) = 0;
  // Tokens used in all and sessions active now, with the entitlement's
  // start, end and tokens.
  virtual boost::asio::awaitable<Result<records::Summary>> GetUsageSummary(const Context& ctx) = 0;
  // The same with tokens per day, week or month (`interval`).
  virtual boost::asio::awaitable<Result<records::Summary>> GetUsageSummaryInterval(
      const Context& ctx, records::Interval interval) = 0;
  // The same with today's bucket only.
  virtual boost::asio::awaitable<Result<records::Summary>> GetUsageSummaryToday(
      const Context& ctx) = 0;
  // Stores `reports` in one statement: all of them or, on error, none.
  virtual boost::asio::awaitable<Status> RecordFeatures(
      const Context& ctx, std::vector<records::FeatureReport> reports) = 0;
  // The schema's version row; backends without a database answer "not
  // implemented" (kNotImplemented).
  virtual boost::asio::awaitable<Result<SchemaState>> GetSchemaVersion(const Context& ctx) {
    (void)ctx;
    co_return Error("not implemented", ErrorKind::kNotImplemented);
  }
};

}  // namespace nalu::usage
