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

// The pings' columns as COPY sends them, named as the server names the
// columns of the same select (the time as int8) for the messages.
constexpr std::string_view kFeatureUsageColumns[] = {
    "cluster_id", "app_instance_id", "session_id", "component", "int8", "feature_mask", "stats"};

// ScanFeatureReport of a COPY row: the same checks in the same order.
Result<records::FeatureReport> ScanFeatureReport(const CopyRow& row) {
  records::FeatureReport r;
  auto cluster = row.String(0);
  if (!cluster.ok()) return cluster.error();
  auto instance = row.String(1);
  if (!instance.ok()) return instance.error();
  auto session = row.String(2);
  if (!session.ok()) return session.error();
  auto component = row.String(3);
  if (!component.ok()) return component.error();
  auto micros = row.Int64(4);
  if (!micros.ok()) return micros.error();
  auto mask = row.Int64(5);
  if (!mask.ok()) return mask.error();
  auto stats = row.JSON(6);
  if (!stats.ok()) return stats.error();
  r.ClusterID = std::move(*cluster);
  r.AppInstanceID = std::move(*instance);
  r.SessionID = std::move(*session);
  r.Component = std::move(*component);
  r.Time = TimeFromMicros(*micros);
  r.Features = *mask;
  r.Stats = std::move(*stats);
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
  static constexpr std::string_view kSelect =
      "SELECT cluster_id, app_instance_id, session_id, component, " NALU_PG_MICROS(
          "time") ", feature_mask, stats FROM nalu.session_features";
  if (cluster.empty()) {
    // All clusters: the rows come through COPY's binary form, a message per
    // row instead of a result. COPY takes no parameters, so the bounds (our
    // own timestamptz texts) are written into the statement.
    std::string sql = "COPY (";
    sql += kSelect;
    sql += " WHERE time >= timestamptz '" + TimestamptzText(ClampToTimestamptz(from)) +
           "' AND time <= timestamptz '" + TimestamptzText(ClampToTimestamptz(to)) +
           "' ORDER BY app_instance_id) TO STDOUT (FORMAT binary)";
    co_return co_await StreamCopyRows(
        read_pool(), ctx, sql, kFeatureUsageColumns, "failed to query feature usage",
        "failed to process rows",
        [&](const CopyRow& row) -> asio::awaitable<Status> {
          auto report = ScanFeatureReport(row);
          if (!report.ok()) co_return report.error().Wrap("failed to read row");
          co_return co_await callback(*report);
        },
        Pool::Use::kStream);
  }
  // One cluster: its id is the client's text, which goes in as a parameter
  // of a plain select.
  std::string sql(kSelect);
  sql += " WHERE time >= $1 AND time <= $2";
  Params params;
  Timestamptz(params, ClampToTimestamptz(from));
  Timestamptz(params, ClampToTimestamptz(to));
  if (auto st = CheckText(cluster); !st.ok())
    co_return st.error().Wrap("failed to query feature usage");
  sql += " AND cluster_id = $3";
  Varchar(params, cluster);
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
