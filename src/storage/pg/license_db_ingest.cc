// pg::LicenseDB's writes and clean-up of the pings (nalu.session_features).
#include <string>
#include <vector>

#include "storage/pg/license_db.h"
#include "storage/pg/statements.h"
#include "storage/pg/values.h"
#include "util/format.h"

namespace nalu::pg {

namespace {

using records::FeatureReport;

// The column order here is shared by three places: the parameters of the VALUES form, the arrays
// of kUnnestTail and the seven texts handed over for them. A change to one needs the same change
// in the others.
constexpr std::string_view kInsertFeaturesHead =
    "INSERT INTO nalu.session_features (cluster_id, app_instance_id, session_id, component, "
    "feature_mask, time, stats) ";
// unnest with several arrays walks them side by side, so the n-th elements of all seven make row
// n. The casts give each array its column's type.
constexpr std::string_view kUnnestTail =
    "SELECT * FROM unnest($1::varchar[], $2::varchar[], $3::varchar[], $4::varchar[], "
    "$5::int8[], $6::timestamptz[], $7::jsonb[]);";
// The extended protocol numbers parameters with 16 bits.
constexpr size_t kMaxParams = 65535;
// Parameters per report in the VALUES form. At 7 each, 65535 parameters hold at most 9362 reports
// (65534 parameters).
constexpr size_t kColumns = 7;
// Up to this batch size the VALUES form is at least as fast (bench/ingest-db).
constexpr size_t kValuesUpTo = 100;

Status CheckReport(const FeatureReport& r) {
  for (std::string_view s :
       {std::string_view(r.ClusterID), std::string_view(r.AppInstanceID),
        std::string_view(r.SessionID), std::string_view(r.Component), std::string_view(r.Stats)}) {
    if (auto st = CheckText(s); !st.ok()) return st;
  }
  return {};
}

}  // namespace

// 100 reports take 700 parameters and go as VALUES; 101 go as arrays. The second condition matters
// only if kValuesUpTo is raised above 9362.
BatchForm LicenseDB::FormFor(size_t n) {
  return n <= kValuesUpTo && n * kColumns <= kMaxParams ? BatchForm::kValues : BatchForm::kUnnest;
}

asio::awaitable<Status> LicenseDB::SaveFeatureUsage(const Context& ctx,
                                                    std::vector<FeatureReport> reports) {
  co_return co_await SaveFeatureUsageAs(ctx, FormFor(reports.size()), reports);
}

asio::awaitable<Status> LicenseDB::SaveFeatureUsageAs(const Context& ctx, BatchForm form,
                                                      const std::vector<FeatureReport>& reports) {
  // VALUES without a tuple is not valid SQL, so an empty batch succeeds without touching the pool,
  // even a closed one.
  if (reports.empty()) co_return Status();
  for (const auto& r : reports) {
    if (auto st = CheckReport(r); !st.ok()) co_return st;
  }
  std::string sql(kInsertFeaturesHead);
  Params params;
  if (form == BatchForm::kValues) {
    // FormFor never leads here, but a caller that picks the form itself can. The batch is refused
    // before any SQL is built.
    if (reports.size() * kColumns > kMaxParams) {
      co_return Error(
          Format("too many parameters for one statement: %v", reports.size() * kColumns),
          ErrorKind::kInvalidInput);
    }
    sql.reserve(sql.size() + 8 + reports.size() * 56);
    sql += "VALUES ";
    for (size_t i = 0; i < reports.size(); ++i) {
      if (i) sql += ',';
      size_t b = kColumns * i;
      // Report 0 uses $1 to $7, report 1 uses $8 to $14. The seven parameters added below must
      // keep this order.
      sql += Format("($%v, $%v, $%v, $%v, $%v, $%v, $%v)", b + 1, b + 2, b + 3, b + 4, b + 5, b + 6,
                    b + 7);
      const auto& r = reports[i];
      Varchar(params, r.ClusterID);
      Varchar(params, r.AppInstanceID);
      Varchar(params, r.SessionID);
      Varchar(params, r.Component);
      params.Int8(r.Features.value);
      Timestamptz(params, r.Time);
      Jsonb(params, r.Stats);
    }
    sql += ';';
  } else {
    // One array per column. Each pass of the loop must add exactly one element to each of them, or
    // the later rows would mix values of different reports.
    ArrayLiteral cluster, instance, session, component, mask, time, stats;
    for (const auto& r : reports) {
      cluster.Add(r.ClusterID);
      instance.Add(r.AppInstanceID);
      session.Add(r.SessionID);
      component.Add(r.Component);
      mask.Add(std::to_string(r.Features.value));
      time.Add(TimestamptzText(r.Time));
      // An empty text would be refused as JSON, so absent stats become a NULL element, as Jsonb
      // does in the VALUES form. The JSON text "null" is not empty and is stored as it is.
      if (r.Stats.empty()) {
        stats.AddNull();
      } else {
        stats.Add(r.Stats);
      }
    }
    sql += kUnnestTail;
    params.Text(cluster.Take(), oid::kVarcharArray)
        .Text(instance.Take(), oid::kVarcharArray)
        .Text(session.Take(), oid::kVarcharArray)
        .Text(component.Take(), oid::kVarcharArray)
        .Text(mask.Take(), oid::kInt8Array)
        .Text(time.Take(), oid::kTimestamptzArray)
        .Text(stats.Take(), oid::kJsonbArray);
  }
  // Either form is a single statement, so the batch is stored whole or not at all without an
  // explicit transaction.
  auto res = co_await RunOnce(*pool_, ctx, sql, params);
  if (!res.ok()) co_return res.error();
  co_return Status();
}

// Deletes the pings at or before the cut-off. Clamping keeps a cut-off beyond the column's range
// usable as a bound instead of failing the statement.
asio::awaitable<Status> LicenseDB::CleanupFeatureUsage(const Context& ctx, Time cutoff) {
  Params params;
  Timestamptz(params, ClampToTimestamptz(cutoff));
  auto res =
      co_await RunOnce(*pool_, ctx, "DELETE FROM nalu.session_features WHERE time <= $1", params);
  if (!res.ok()) co_return res.error().Wrap("failed to cleanup feature usage");
  co_return Status();
}

asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>> LicenseDB::CountActiveSessions(
    const Context&, Time, Time) {
  co_return storage::ErrNotImplemented();
}

}  // namespace nalu::pg
