#include "storage/pg/license_db.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "storage/pg/values.h"
#include "util/format.h"

namespace nalu::pg {

namespace {

using records::FeatureReport;
using storage::SummaryUpdate;

// Time columns travel as exact microseconds since 1970 (see values.h).
#define NALU_MICROS(col) "(extract(epoch from " col ") * 1000000)::int8"

constexpr std::string_view kInsertFeaturesHead =
    "INSERT INTO nalu.session_features (cluster_id, app_instance_id, session_id, component, "
    "feature_mask, time, stats) ";
constexpr std::string_view kUnnestTail =
    "SELECT * FROM unnest($1::varchar[], $2::varchar[], $3::varchar[], $4::varchar[], "
    "$5::int8[], $6::timestamptz[], $7::jsonb[]);";
// The extended protocol numbers parameters with 16 bits.
constexpr size_t kMaxParams = 65535;
constexpr size_t kColumns = 7;
// Up to this batch size the VALUES form is at least as fast (bench/ingest-db).
constexpr size_t kValuesUpTo = 100;

// Prefixes an error with `context` ("" leaves it unchanged).
Error Wrapped(std::string_view context, const Error& e) {
  return context.empty() ? e : e.Wrap(context);
}

Error NoRows() { return Error("no rows in result set", ErrorKind::kNoRows); }

// PostgreSQL text cannot hold a NUL byte; libpq would cut the parameter
// short at it, so such input is refused with the server's own wording.
Status CheckText(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    return Error("invalid byte sequence for encoding \"UTF8\": 0x00", ErrorKind::kInvalidInput);
  }
  return {};
}

Params& Varchar(Params& p, std::string_view s) { return p.Text(s, oid::kVarchar); }
Params& Timestamptz(Params& p, const Time& t) {
  return p.Text(TimestamptzText(t), oid::kTimestamptz);
}
Params& Jsonb(Params& p, std::string_view raw) {
  return raw.empty() ? p.Null(oid::kJsonb) : p.Text(raw, oid::kJsonb);
}

Status CheckReport(const FeatureReport& r) {
  for (std::string_view s :
       {std::string_view(r.ClusterID), std::string_view(r.AppInstanceID),
        std::string_view(r.SessionID), std::string_view(r.Component), std::string_view(r.Stats)}) {
    if (auto st = CheckText(s); !st.ok()) return st;
  }
  return {};
}

// Runs one statement on a connection leased for it alone.
asio::awaitable<Result<QueryResult>> RunOnce(Pool& pool, const Context& ctx, std::string_view sql,
                                             const Params& params) {
  auto lease = co_await pool.Acquire(ctx);
  if (!lease.ok()) co_return lease.error();
  co_return co_await (*lease)->Query(ctx, sql, params);
}

// Streams the rows of one statement to `on_row` on a connection leased for
// it alone (`use` says whether rows wait for a client). An error of
// `on_row` comes back as it is; other errors are prefixed with
// `query_text` before the first row and `rows_text` after it.
asio::awaitable<Status> StreamRows(Pool& pool, const Context& ctx, std::string_view sql,
                                   const Params& params, std::string_view query_text,
                                   std::string_view rows_text, const Connection::AsyncRowFn& on_row,
                                   Pool::Use use = Pool::Use::kShort) {
  auto lease = co_await pool.Acquire(ctx, use);
  if (!lease.ok()) co_return Wrapped(query_text, lease.error());
  bool any_row = false;
  std::optional<Error> row_error;
  Connection::AsyncRowFn fn = [&](const Row& row) -> asio::awaitable<Status> {
    any_row = true;
    Status st = co_await on_row(row);
    if (!st.ok()) row_error = st.error();
    co_return st;
  };
  Status st = co_await (*lease)->QueryStream(ctx, sql, params, fn);
  if (st.ok()) co_return st;
  if (row_error) co_return *row_error;
  co_return Wrapped(any_row ? rows_text : query_text, st.error());
}

// The same for callers whose per-row work does not wait.
asio::awaitable<Status> ReadRows(Pool& pool, const Context& ctx, std::string_view sql,
                                 const Params& params, std::string_view query_text,
                                 std::string_view rows_text,
                                 const std::function<Status(const Row&)>& on_row) {
  Connection::AsyncRowFn fn = [&](const Row& row) -> asio::awaitable<Status> {
    co_return on_row(row);
  };
  co_return co_await StreamRows(pool, ctx, sql, params, query_text, rows_text, fn);
}

// One count from a function returning one value.
asio::awaitable<Result<uint64_t>> ReadCount(Pool& pool, const Context& ctx, std::string_view sql) {
  auto res = co_await RunOnce(pool, ctx, sql, {});
  if (!res.ok()) co_return res.error();
  if (res->rows() == 0) co_return NoRows();
  co_return res->row(0).Uint64(0);
}

// Reads (date, tokens) rows into buckets, in the order received.
asio::awaitable<Status> ReadBuckets(Pool& pool, const Context& ctx, std::string_view sql,
                                    const Params& params, records::Summary& summary) {
  Status st = co_await ReadRows(pool, ctx, sql, params, "failed to query usage summary",
                                "failed to process rows", [&](const Row& row) -> Status {
                                  auto date = ReadTime(row, 0);
                                  if (!date.ok())
                                    return date.error().Wrap("failed to read summary instance");
                                  auto count = row.Uint64(1);
                                  if (!count.ok())
                                    return count.error().Wrap("failed to read summary instance");
                                  summary.Instances.push_back({*date, *count});
                                  return {};
                                });
  co_return st;
}

// The one row of nalu.update_summary_incremental.
Result<SummaryUpdate> ReadSummaryUpdate(const QueryResult& res) {
  if (res.rows() != 1) return NoRows();
  const Row row = res.row(0);
  auto mode = row.String(0);
  if (!mode.ok()) return mode.error();
  auto reason = row.String(1);
  if (!reason.ok()) return reason.error();
  auto instances = row.Int64(2);
  if (!instances.ok()) return instances.error();
  auto pings = row.Int64(3);
  if (!pings.ok()) return pings.error();
  SummaryUpdate u;
  u.reason = std::move(*reason);
  u.instances = *instances;
  u.pings = *pings;
  if (*mode == "incremental") {
    u.mode = SummaryUpdate::Mode::kIncremental;
  } else if (*mode == "skipped") {
    u.mode = SummaryUpdate::Mode::kSkipped;
  } else if (*mode != "full") {
    return Error("unknown summary update mode " + *mode);
  }
  return u;
}

Result<FeatureReport> ScanFeatureReport(const Row& row) {
  FeatureReport r;
  auto cluster = row.String(0);
  if (!cluster.ok()) return cluster.error();
  auto instance = row.String(1);
  if (!instance.ok()) return instance.error();
  auto session = row.String(2);
  if (!session.ok()) return session.error();
  auto component = row.String(3);
  if (!component.ok()) return component.error();
  auto time = ReadTime(row, 4);
  if (!time.ok()) return time.error();
  auto mask = row.Int64(5);
  if (!mask.ok()) return mask.error();
  r.ClusterID = std::move(*cluster);
  r.AppInstanceID = std::move(*instance);
  r.SessionID = std::move(*session);
  r.Component = std::move(*component);
  r.Time = *time;
  r.Features = *mask;
  r.Stats = ReadJSON(row, 6);
  return r;
}

Result<records::LicenseUsageReport> ScanLicenseUsage(const Row& row) {
  records::LicenseUsageReport r;
  auto grant = row.Int64(0);
  if (!grant.ok()) return grant.error();
  auto feature = row.String(1);
  if (!feature.ok()) return feature.error();
  Status id = row.IsNull(2) ? r.ResourceID.Scan(records::DBValue())
                            : r.ResourceID.Scan(records::DBValue::Text(std::string(row.Text(2))));
  if (!id.ok()) return id.error();
  auto content_type = row.String(3);
  if (!content_type.ok()) return content_type.error();
  auto cluster = row.String(4);
  if (!cluster.ok()) return cluster.error();
  auto service = row.String(5);
  if (!service.ok()) return service.error();
  auto start = ReadTime(row, 6);
  if (!start.ok()) return start.error();
  auto end = ReadTime(row, 7);
  if (!end.ok()) return end.error();
  r.GrantID = *grant;
  r.Feature = std::move(*feature);
  r.ContentType = std::move(*content_type);
  r.ClusterID = std::move(*cluster);
  r.ServiceID = std::move(*service);
  r.Start = *start;
  r.End = *end;
  r.Stats = ReadJSON(row, 8);
  return r;
}

// "1,-2,3" (array_to_string of a bigint array) as numbers.
std::vector<int64_t> SplitInt64s(std::string_view text) {
  std::vector<int64_t> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    int64_t v = 0;
    std::from_chars(item.data(), item.data() + item.size(), v);
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

int64_t FloorSeconds(const Time& t) { return t.ToUnix(); }

}  // namespace

// ---- transactions ----

asio::awaitable<Result<Tx>> Tx::Begin(Pool& pool, const Context& ctx, std::string_view begin) {
  auto lease = co_await pool.Acquire(ctx);
  if (!lease.ok()) co_return lease.error();
  auto res = co_await (*lease)->Query(ctx, begin);
  if (!res.ok()) co_return res.error();
  co_return Tx(std::move(*lease));
}

asio::awaitable<Status> FinalizePgxTx(const Context& ctx, Tx& tx, Status work) {
  if (!work.ok()) {
    auto rb = co_await tx.lease_->Query(ctx, "ROLLBACK");
    tx.lease_.Release();  // a connection still inside the transaction is dropped
    if (!rb.ok()) {
      co_return Error(Format("failed to rollback tx: %v: %v", rb.error(), work.error()),
                      work.error().kind());
    }
    co_return work;
  }
  auto commit = co_await tx.lease_->Query(ctx, "COMMIT");
  tx.lease_.Release();
  if (!commit.ok()) co_return commit.error().Wrap("failed to commit tx");
  co_return Status();
}

// ---- construction ----

Result<std::unique_ptr<LicenseDB>> NewLicenseDB(const Context&, std::string_view conn_string,
                                                size_t workers,
                                                std::chrono::nanoseconds statement_timeout,
                                                PoolLimits pool_limits) {
  auto config = ParsePoolConfig(conn_string, workers);
  if (!config.ok()) return config.error().Wrap("failed to parse connection string");
  config->limits.statement_timeout = statement_timeout;
  config->max_stream_conns = pool_limits.max_stream_conns;
  config->acquire_timeout = pool_limits.acquire_timeout;
  return std::make_unique<LicenseDB>(Pool::Create(std::move(*config)));
}

LicenseDB::~LicenseDB() { pool_->Close(); }

Status LicenseDB::Close() {
  pool_->Close();
  return {};
}

asio::awaitable<Status> LicenseDB::Ping() {
  auto lease = co_await pool_->Acquire(Context::Background());
  if (!lease.ok()) co_return lease.error();
  auto res = co_await (*lease)->Query(Context::Background(), ";");
  if (!res.ok()) co_return res.error();
  co_return Status();
}

asio::awaitable<Result<storage::SchemaState>> LicenseDB::GetSchemaVersion(const Context& ctx) {
  auto res = co_await RunOnce(*pool_, ctx, "SELECT version, dirty FROM nalu.schema_migrations", {});
  if (!res.ok()) co_return res.error().Wrap("failed to read schema version");
  if (res->rows() == 0) co_return NoRows().Wrap("failed to read schema version");
  auto version = res->row(0).Int64(0);
  if (!version.ok()) co_return version.error().Wrap("failed to read schema version");
  auto dirty = res->row(0).Bool(1);
  if (!dirty.ok()) co_return dirty.error().Wrap("failed to read schema version");
  co_return storage::SchemaState{*version, *dirty};
}

// ---- feature usage ----

BatchForm LicenseDB::FormFor(size_t n) {
  return n <= kValuesUpTo && n * kColumns <= kMaxParams ? BatchForm::kValues : BatchForm::kUnnest;
}

asio::awaitable<Status> LicenseDB::SaveFeatureUsage(const Context& ctx,
                                                    std::vector<FeatureReport> reports) {
  co_return co_await SaveFeatureUsageAs(ctx, FormFor(reports.size()), reports);
}

asio::awaitable<Status> LicenseDB::SaveFeatureUsageAs(const Context& ctx, BatchForm form,
                                                      const std::vector<FeatureReport>& reports) {
  if (reports.empty()) co_return Status();
  for (const auto& r : reports) {
    if (auto st = CheckReport(r); !st.ok()) co_return st;
  }
  std::string sql(kInsertFeaturesHead);
  Params params;
  if (form == BatchForm::kValues) {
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
    ArrayLiteral cluster, instance, session, component, mask, time, stats;
    for (const auto& r : reports) {
      cluster.Add(r.ClusterID);
      instance.Add(r.AppInstanceID);
      session.Add(r.SessionID);
      component.Add(r.Component);
      mask.Add(std::to_string(r.Features.value));
      time.Add(TimestamptzText(r.Time));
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
  auto res = co_await RunOnce(*pool_, ctx, sql, params);
  if (!res.ok()) co_return res.error();
  co_return Status();
}

asio::awaitable<Status> LicenseDB::GetFeatureUsage(const Context& ctx, std::string cluster,
                                                   Time from, Time to,
                                                   storage::FeatureReportFn callback) {
  std::string sql = "SELECT cluster_id, app_instance_id, session_id, component, " NALU_MICROS(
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
      *pool_, ctx, sql, params, "failed to query feature usage", "failed to process rows",
      [&](const Row& row) -> asio::awaitable<Status> {
        auto report = ScanFeatureReport(row);
        if (!report.ok()) co_return report.error().Wrap("failed to read row");
        co_return co_await callback(*report);
      },
      Pool::Use::kStream);
}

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

// ---- grant uses ----

asio::awaitable<Status> LicenseDB::GetLicenseUsage(const Context& ctx, Time from, Time to,
                                                   storage::LicenseUsageFn callback) {
  Params params;
  Timestamptz(params, ClampToTimestamptz(from));
  Timestamptz(params, ClampToTimestamptz(to));
  co_return co_await StreamRows(
      *pool_, ctx,
      "SELECT g.id, cf.feature_name, u.resource_id, u.content_type, g.cluster_id, g.service_id, "
      NALU_MICROS("u.start_time") ", " NALU_MICROS("u.end_time") ", u.stats "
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

// ---- summaries ----

asio::awaitable<Result<SummaryUpdate>> LicenseDB::UpdateSummary(
    const Context& ctx, std::vector<records::Feature> features, std::vector<int64_t> costs) {
  ArrayLiteral feature_array, cost_array;
  for (auto f : features) feature_array.Add(std::to_string(f.value));
  for (auto c : costs) cost_array.Add(std::to_string(c));
  Params params;
  params.Text(feature_array.Take(), oid::kInt8Array)
      .Text(cost_array.Take(), oid::kInt8Array)
      .Text("300 seconds", oid::kInterval)
      .Text("300 seconds", oid::kInterval);
  // The incremental computation reads what the previous lock holder
  // committed statement by statement, so it needs READ COMMITTED whatever
  // the database's default_transaction_isolation says.
  auto tx = co_await Tx::Begin(*pool_, ctx, "BEGIN ISOLATION LEVEL READ COMMITTED");
  if (!tx.ok()) co_return tx.error().Wrap("failed to update summary");
  // The cost table of the stored state, to name it when this computation
  // replaces it. Another computation may commit between this read and the
  // function's lock; then the table named is the one before that.
  // Without the state table (a schema not migrated) nothing is read, so the
  // function's own error is the one reported.
  auto state =
      co_await tx->conn().Query(ctx, "SELECT to_regclass('nalu.summary_state') IS NOT NULL", {});
  bool state_table = false;
  if (state.ok() && state->rows() == 1) {
    auto exists = state->row(0).Bool(0);
    state_table = exists.ok() && *exists;
  }
  if (state_table) {
    state = co_await tx->conn().Query(
        ctx,
        "SELECT array_to_string(features, ','), array_to_string(costs, ',') "
        "FROM nalu.summary_state LIMIT 1",
        {});
  } else if (state.ok()) {
    state = QueryResult();
  }
  Result<SummaryUpdate> update = SummaryUpdate{};
  if (!state.ok()) {
    update = state.error();
  } else {
    auto res = co_await tx->conn().Query(ctx,
                                         "SELECT r_mode, r_reason, r_instances, r_pings "
                                         "FROM nalu.update_summary_incremental($1, $2, $3, $4)",
                                         params);
    update = res.ok() ? ReadSummaryUpdate(*res) : Result<SummaryUpdate>(res.error());
  }
  // Computed before the co_await: g++ 12 evaluates both arms of a
  // conditional expression inside a co_await's operands.
  Status work;
  if (!update.ok()) work = update.error();
  Status done = co_await FinalizePgxTx(ctx, *tx, std::move(work));
  if (!done.ok()) co_return done.error().Wrap("failed to update summary");
  if (update->mode == SummaryUpdate::Mode::kFull && state->rows() == 1) {
    std::vector<int64_t> stored_features = SplitInt64s(state->row(0).Text(0));
    std::vector<int64_t> stored_costs = SplitInt64s(state->row(0).Text(1));
    std::vector<int64_t> our_features;
    for (auto f : features) our_features.push_back(f.value);
    if (stored_features != our_features || stored_costs != costs) {
      update->replaced_features = std::move(stored_features);
      update->replaced_costs = std::move(stored_costs);
    }
  }
  if (update->mode == SummaryUpdate::Mode::kSkipped) co_return update;
  auto usages = co_await RunOnce(*pool_, ctx, "SELECT nalu.update_usages_summary()", {});
  if (!usages.ok()) co_return usages.error().Wrap("failed to update usage summary");
  co_return update;
}

asio::awaitable<Result<records::Summary>> LicenseDB::GetUsageSummary(const Context& ctx) {
  records::Summary summary;
  auto used = co_await ReadCount(*pool_, ctx, "SELECT nalu.get_num_used_tokens()");
  if (!used.ok()) co_return used.error().Wrap("failed to request number of used sessions");
  summary.Used = *used;
  auto active = co_await ReadCount(*pool_, ctx, "SELECT nalu.num_active_sessions()");
  if (!active.ok()) co_return active.error().Wrap("failed to query active session count");
  summary.NumCurrentUsers = *active;
  co_return summary;
}

asio::awaitable<Result<records::Summary>> LicenseDB::GetUsageSummaryInterval(
    const Context& ctx, records::Interval interval) {
  records::Summary summary;
  if (auto st = CheckText(interval); !st.ok())
    co_return st.error().Wrap("failed to query usage summary");
  Params params;
  Varchar(params, interval);
  Status st = co_await ReadBuckets(
      *pool_, ctx, "SELECT " NALU_MICROS("r_date") ", r_tokens FROM nalu.get_usage_summary($1)",
      params, summary);
  if (!st.ok()) co_return st.error();
  for (const auto& b : summary.Instances) summary.Used += b.Count;
  auto active = co_await ReadCount(*pool_, ctx, "SELECT nalu.num_active_sessions()");
  if (!active.ok()) co_return active.error().Wrap("failed to query active session count");
  summary.NumCurrentUsers = *active;
  co_return summary;
}

asio::awaitable<Result<records::Summary>> LicenseDB::GetUsageSummaryToday(const Context& ctx) {
  records::Summary summary;
  Status st = co_await ReadBuckets(
      *pool_, ctx, "SELECT " NALU_MICROS("r_date") ", r_tokens FROM nalu.get_usage_summary_today()",
      {}, summary);
  if (!st.ok()) co_return st.error();
  if (summary.Instances.empty()) co_return Error("no session data found for today");
  if (summary.Instances.size() > 1) {
    co_return Error(Format("found unexpected number of instance entries: %v (expected: 1)",
                           summary.Instances.size()));
  }
  auto used = co_await ReadCount(*pool_, ctx, "SELECT nalu.get_num_used_tokens()");
  if (!used.ok()) co_return used.error().Wrap("failed to request number of used sessions");
  summary.Used = *used;
  auto active = co_await ReadCount(*pool_, ctx, "SELECT nalu.num_active_sessions()");
  if (!active.ok()) co_return active.error().Wrap("failed to query active session count");
  summary.NumCurrentUsers = *active;
  co_return summary;
}

asio::awaitable<Result<records::Report>> LicenseDB::GetUsageReport(const Context& ctx) {
  records::Report report;
  Status st = co_await ReadRows(
      *pool_, ctx,
      "SELECT feature_name, total_checkouts, total_checkins, used_checkouts FROM nalu.usages_view",
      {}, "", "failed to read response", [&](const Row& row) -> Status {
        records::FeatureUsage f;
        auto name = row.String(0);
        if (!name.ok()) return name.error().Wrap("failed to parse row");
        f.Feature = std::move(*name);
        int64_t* targets[] = {&f.NumCheckouts, &f.NumCheckins, &f.NumUsages};
        for (int i = 0; i < 3; ++i) {
          auto v = row.Int64(i + 1);
          if (!v.ok()) return v.error().Wrap("failed to parse row");
          *targets[i] = *v;
        }
        report.Features.push_back(std::move(f));
        return {};
      });
  if (!st.ok()) co_return st.error();
  report.NumCheckedFeatures = static_cast<int64_t>(report.Features.size());
  co_return report;
}

// ---- licences and grants ----

asio::awaitable<Status> LicenseDB::SaveLicense(const Context& ctx, std::string license_id,
                                               std::string product_id) {
  for (const auto* s : {&license_id, &product_id}) {
    if (auto st = CheckText(*s); !st.ok()) co_return st;
  }
  Params params;
  Varchar(params, license_id);
  Varchar(params, product_id);
  auto res = co_await RunOnce(
      *pool_, ctx,
      "INSERT INTO nalu.license (license_id, product_id) SELECT $1, $2 WHERE NOT EXISTS "
      "(SELECT 1 FROM nalu.license WHERE license_id = $1 AND product_id = $2)",
      params);
  if (!res.ok()) co_return res.error();
  co_return Status();
}

asio::awaitable<Result<int64_t>> LicenseDB::SaveGrant(const Context& ctx, std::string feature,
                                                      std::string license_id, Time checkout,
                                                      Time expiry, std::string service_id,
                                                      records::ID resource,
                                                      std::string cluster_id) {
  for (const auto* s : {&feature, &license_id, &service_id, &cluster_id}) {
    if (auto st = CheckText(*s); !st.ok()) co_return st.error();
  }
  auto tx = co_await Tx::Begin(*pool_, ctx);
  if (!tx.ok()) co_return tx.error().Wrap("failed to create tx");
  Connection& conn = tx->conn();

  // The feature row under this licence, if there is one.
  std::optional<int64_t> feature_id;
  {
    Params params;
    Varchar(params, feature);
    Varchar(params, license_id);
    std::optional<Error> scan_error;
    bool any_row = false;
    Status st = co_await conn.QueryEach(
        ctx,
        "SELECT cf.id FROM nalu.checked_features cf JOIN nalu.license l ON cf.license_id = l.id "
        "WHERE cf.feature_name = $1 AND l.license_id = $2",
        params, [&](const Row& row) -> Status {
          any_row = true;
          if (feature_id) return {};
          auto id = row.Int64(0);
          if (!id.ok()) {
            scan_error = id.error().Wrap("failed to parse row");
            return *scan_error;
          }
          feature_id = *id;
          return {};
        });
    if (!st.ok()) {
      Error inner = scan_error ? *scan_error
                               : st.error().Wrap(any_row ? "failed to read response"
                                                         : "failed to query rows");
      co_return (co_await FinalizePgxTx(ctx, *tx, inner.Wrap("failed to query features table")))
          .error();
    }
  }
  if (!feature_id) {
    Params params;
    Varchar(params, feature);
    Varchar(params, license_id);
    auto res =
        co_await conn.Query(ctx,
                            "INSERT INTO nalu.checked_features (feature_name, license_id) "
                            "SELECT $1, id FROM nalu.license WHERE license_id = $2 RETURNING id",
                            params);
    Result<int64_t> id = !res.ok()          ? Result<int64_t>(res.error())
                         : res->rows() == 0 ? Result<int64_t>(NoRows())
                                            : res->row(0).Int64(0);
    if (!id.ok()) {
      co_return (
          co_await FinalizePgxTx(ctx, *tx, id.error().Wrap("failed to insert checked feature")))
          .error();
    }
    feature_id = *id;
  }

  Params params;
  Timestamptz(params, checkout);
  Timestamptz(params, expiry);
  Varchar(params, service_id);
  Varchar(params, resource.String());
  Varchar(params, cluster_id);
  params.Int8(*feature_id);
  auto res = co_await conn.Query(
      ctx,
      "INSERT INTO nalu.grants (checkout_time, checkin_time, expires_at, service_id, resource_id, "
      "cluster_id, feature_id) VALUES ($1, $2, $2, $3, $4, $5, $6) RETURNING id",
      params);
  Result<int64_t> grant_id = !res.ok()          ? Result<int64_t>(res.error())
                             : res->rows() == 0 ? Result<int64_t>(NoRows())
                                                : res->row(0).Int64(0);
  if (!grant_id.ok()) {
    co_return (co_await FinalizePgxTx(ctx, *tx, grant_id.error().Wrap("failed to insert grant")))
        .error();
  }
  Status done = co_await FinalizePgxTx(ctx, *tx, Status());
  if (!done.ok()) co_return done.error();
  co_return *grant_id;
}

asio::awaitable<Result<records::Grant>> LicenseDB::GetGrant(const Context& ctx, int64_t grant_id) {
  records::Grant grant;
  Params params;
  params.Int8(grant_id);
  Status st = co_await ReadRows(
      *pool_, ctx,
      "SELECT " NALU_MICROS("g.checkout_time") ", " NALU_MICROS("g.expires_at")
      ", cf.feature_name, g.service_id, l.license_id, l.product_id "
      "FROM nalu.grants g JOIN nalu.checked_features cf ON g.feature_id = cf.id "
      "JOIN nalu.license l ON cf.license_id = l.id WHERE g.id = $1",
      params, "failed to query rows", "failed to read response", [&](const Row& row) -> Status {
        records::Grant g;
        auto issued = ReadTime(row, 0);
        if (!issued.ok()) return issued.error().Wrap("failed to parse row");
        auto expires = ReadTime(row, 1);
        if (!expires.ok()) return expires.error().Wrap("failed to parse row");
        std::string* texts[] = {&g.Feature, &g.ServiceID, &g.LicenseID, &g.ProductID};
        for (int i = 0; i < 4; ++i) {
          auto v = row.String(i + 2);
          if (!v.ok()) return v.error().Wrap("failed to parse row");
          *texts[i] = std::move(*v);
        }
        g.IssuedAt = FloorSeconds(*issued);
        g.ExpiresAt = FloorSeconds(*expires);
        grant = std::move(g);
        return {};
      });
  if (!st.ok()) co_return st.error();
  co_return grant;
}

asio::awaitable<Status> LicenseDB::ExtendGrant(const Context& ctx, int64_t grant_id, Time t) {
  Params params;
  params.Int8(grant_id);
  Timestamptz(params, t);
  auto res = co_await RunOnce(
      *pool_, ctx, "UPDATE nalu.grants SET checkin_time = $2, expires_at = $2 WHERE id = $1",
      params);
  if (!res.ok()) co_return res.error();
  co_return Status();
}

asio::awaitable<Status> LicenseDB::SaveCheckIn(const Context& ctx, int64_t grant_id, Time checkin,
                                               std::vector<storage::UsageEntry> entries) {
  for (const auto& e : entries) {
    for (const auto* s : {&e.ContentType, &e.Stats}) {
      if (auto st = CheckText(*s); !st.ok()) co_return st;
    }
  }
  auto tx = co_await Tx::Begin(*pool_, ctx);
  if (!tx.ok()) co_return tx.error();
  Connection& conn = tx->conn();
  Params update;
  update.Int8(grant_id);
  Timestamptz(update, checkin);
  auto res =
      co_await conn.Query(ctx, "UPDATE nalu.grants SET checkin_time = $2 WHERE id = $1", update);
  if (!res.ok()) co_return co_await FinalizePgxTx(ctx, *tx, res.error());
  for (const auto& e : entries) {
    Params params;
    Timestamptz(params, e.CheckOut);
    Timestamptz(params, e.CheckIn);
    params.Int8(grant_id);
    Varchar(params, e.ResourceID.String());
    Jsonb(params, e.Stats);
    Varchar(params, e.ContentType);
    res = co_await conn.Query(ctx,
                              "INSERT INTO nalu.usages (start_time, end_time, grant_id, "
                              "resource_id, stats, content_type) VALUES ($1, $2, $3, $4, $5, $6)",
                              params);
    if (!res.ok()) co_return co_await FinalizePgxTx(ctx, *tx, res.error());
  }
  co_return co_await FinalizePgxTx(ctx, *tx, Status());
}

asio::awaitable<Result<int64_t>> LicenseDB::GetNumberOfGrants(const Context& ctx,
                                                              std::string feature,
                                                              std::string license_id) {
  for (const auto* s : {&feature, &license_id}) {
    if (auto st = CheckText(*s); !st.ok()) co_return st.error();
  }
  Params params;
  Varchar(params, feature);
  Varchar(params, license_id);
  Timestamptz(params, Time::Now());
  int64_t count = 0;
  Status st = co_await ReadRows(
      *pool_, ctx,
      "SELECT count(*) FROM nalu.grants g JOIN nalu.checked_features cf ON g.feature_id = cf.id "
      "JOIN nalu.license l ON cf.license_id = l.id WHERE cf.feature_name = $1 AND "
      "l.license_id = $2 AND (g.checkin_time IS NULL OR g.checkin_time > $3)",
      params, "", "failed to read response", [&](const Row& row) -> Status {
        auto v = row.Int64(0);
        if (!v.ok()) return v.error().Wrap("failed to parse row");
        count = *v;
        return {};
      });
  if (!st.ok()) co_return st.error();
  co_return count;
}

}  // namespace nalu::pg
