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
#include <functional>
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

using FeatureUsageCallback =
    std::function<boost::asio::awaitable<Status>(const records::FeatureReport&)>;
using SchemaState = storage::SchemaState;
using LicenseUsageCallback =
    std::function<boost::asio::awaitable<Status>(const records::LicenseUsageReport&)>;

class Lila {
 public:
  virtual ~Lila() = default;

  virtual Status Close() = 0;
  virtual boost::asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>>
  GetActiveSessions(const Context& ctx, Time start, Time end) = 0;
  virtual boost::asio::awaitable<Status> GetFeatureUsage(const Context& ctx, std::string cluster_id,
                                                         Time start, Time end,
                                                         FeatureUsageCallback callback) = 0;
  virtual boost::asio::awaitable<Status> GetLicenseUsage(const Context& ctx, Time start, Time end,
                                                         LicenseUsageCallback callback) = 0;
  virtual boost::asio::awaitable<Result<records::Report>> GetUsageReport(const Context& ctx) = 0;
  virtual boost::asio::awaitable<Result<records::Summary>> GetUsageSummary(const Context& ctx) = 0;
  virtual boost::asio::awaitable<Result<records::Summary>> GetUsageSummaryInterval(
      const Context& ctx, records::Interval interval) = 0;
  virtual boost::asio::awaitable<Result<records::Summary>> GetUsageSummaryToday(
      const Context& ctx) = 0;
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
