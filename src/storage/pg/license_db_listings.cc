// pg::LicenseDB's streamed listings: the pings of a time range (the CSV
// listing and the export's sessions) and the grants' uses (the export's
// usages). Rows go to the caller's callback one at a time; each listing holds
// a stream place of the pool while it runs.
#include <string>
#include <utility>

#include "storage/pg/license_db.h"
#include "storage/pg/statements.h"
#include "storage/pg/values.h"

namespace nalu::pg {

namespace {

Result<records::FeatureReport> ScanFeatureReport(const Row& row) {
  records::FeatureReport r;
  int64_t mask = 0;
  RowScanner scan(row);
  scan.String(0, r.ClusterID)
      .String(1, r.AppInstanceID)
      .String(2, r.SessionID)
      .String(3, r.Component)
      .Time(4, r.Time)
      .Int64(5, mask);
  if (!scan.ok()) return scan.status().error();
  r.Features = mask;
  r.Stats = ReadJSON(row, 6);
  return r;
}

Result<records::LicenseUsageReport> ScanLicenseUsage(const Row& row) {
  records::LicenseUsageReport r;
  RowScanner scan(row);
  scan.Int64(0, r.GrantID)
      .String(1, r.Feature)
      .Read([&] {
        return row.IsNull(2) ? r.ResourceID.Scan(records::DBValue())
                             : r.ResourceID.Scan(records::DBValue::Text(std::string(row.Text(2))));
      })
      .String(3, r.ContentType)
      .String(4, r.ClusterID)
      .String(5, r.ServiceID)
      .Time(6, r.Start)
      .Time(7, r.End);
  if (!scan.ok()) return scan.status().error();
  r.Stats = ReadJSON(row, 8);
  return r;
}

}  // namespace

asio::awaitable<Status> LicenseDB::GetFeatureUsage(const Context& ctx, std::string cluster,
                                                   Time from, Time to,
                                                   storage::FeatureReportFn callback) {
  std::string sql = "SELECT cluster_id, app_instance_id, session_id, component, " NALU_PG_MICROS(
      "time") ", feature_mask, stats FROM nalu.session_features WHERE time >= $1 AND time <= $2";
  Params params;
  Timestamptz(params, ClampToTimestamptz(from));
  Timestamptz(params, ClampToTimestamptz(to));
  if (!cluster.empty()) {
    if (auto st = CheckText(cluster); !st.ok())
      co_return st.error().Wrap("failed to query feature usage");
    sql += " AND cluster_id = $3";
    Varchar(params, cluster);
  }
  sql += " ORDER BY app_instance_id";
  co_return co_await StreamRows(
      read_pool(), ctx, sql, params, "failed to query feature usage", "failed to process rows",
      [&](const Row& row) -> asio::awaitable<Status> {
        auto report = ScanFeatureReport(row);
        if (!report.ok()) co_return report.error().Wrap("failed to read row");
        co_return co_await callback(*report);
      },
      Pool::Use::kStream);
}

asio::awaitable<Status> LicenseDB::GetLicenseUsage(const Context& ctx, Time from, Time to,
                                                   storage::LicenseUsageFn callback) {
  Params params;
  Timestamptz(params, ClampToTimestamptz(from));
  Timestamptz(params, ClampToTimestamptz(to));
  co_return co_await StreamRows(
      read_pool(), ctx,
      "SELECT g.id, cf.feature_name, u.resource_id, u.content_type, g.cluster_id, g.service_id, "
      NALU_PG_MICROS("u.start_time") ", " NALU_PG_MICROS("u.end_time") ", u.stats "
      "FROM nalu.usages u LEFT JOIN nalu.grants g ON u.grant_id = g.id "
      "LEFT JOIN nalu.checked_features cf ON g.feature_id = cf.id "
      "WHERE u.start_time >= $1 AND u.start_time <= $2",
      params, "failed to query license usage", "failed to process rows",
      [&](const Row& row) -> asio::awaitable<Status> {
        auto report = ScanLicenseUsage(row);
        if (!report.ok()) co_return report.error().Wrap("failed to read row");
        co_return co_await callback(*report);
      },
                                Pool::Use::kStream);
}

}  // namespace nalu::pg
