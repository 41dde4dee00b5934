// pg::LicenseDB's usage summary: its update (nalu.update_summary_incremental
// in one READ COMMITTED transaction, then nalu.update_usages_summary), and
// the token counts and daily buckets read from it.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "storage/pg/license_db.h"
#include "storage/pg/statements.h"
#include "storage/pg/values.h"
#include "util/format.h"

namespace nalu::pg {

namespace {

using storage::SummaryUpdate;

// The parameters of the summary computation (interval text), the same for
// every run so that runs agree on the sessions they compute:
// the span one token pays for: a session is charged again each time it runs
// this much longer;
constexpr std::string_view kTokenDuration = "300 seconds";
// the longest gap between two pings of one instance inside one session; a
// longer silence ends the session.
constexpr std::string_view kIdleDuration = "300 seconds";

// Reads (date, tokens) rows into buckets, in the order received.
asio::awaitable<Status> ReadBuckets(Pool& pool, const Context& ctx, std::string_view sql,
                                    const Params& params, records::Summary& summary) {
  co_return co_await ReadRows(
      pool, ctx, sql, params, "failed to query usage summary", "failed to process rows",
      [&](const Row& row) -> Status {
        Time date;
        uint64_t count = 0;
        RowScanner scan(row);
        scan.Time(0, date).Uint64(1, count);
        if (!scan.ok()) return scan.status().error().Wrap("failed to read summary instance");
        summary.Instances.push_back({date, count});
        return {};
      });
}

// The one row of nalu.update_summary_incremental.
Result<SummaryUpdate> ReadSummaryUpdate(const QueryResult& res) {
  if (res.rows() != 1) return NoRows();
  std::string mode;
  SummaryUpdate u;
  RowScanner scan(res.row(0));
  scan.String(0, mode).String(1, u.reason).Int64(2, u.instances).Int64(3, u.pings);
  if (!scan.ok()) return scan.status().error();
  if (mode == "incremental") {
    u.mode = SummaryUpdate::Mode::kIncremental;
  } else if (mode == "skipped") {
    u.mode = SummaryUpdate::Mode::kSkipped;
  } else if (mode != "full") {
    return Error("unknown summary update mode " + mode);
  }
  return u;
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

}  // namespace

asio::awaitable<Result<SummaryUpdate>> LicenseDB::UpdateSummary(
    const Context& ctx, std::vector<records::Feature> features, std::vector<int64_t> costs) {
  ArrayLiteral feature_array, cost_array;
  for (auto f : features) feature_array.Add(std::to_string(f.value));
  for (auto c : costs) cost_array.Add(std::to_string(c));
  Params params;
  params.Text(feature_array.Take(), oid::kInt8Array)
      .Text(cost_array.Take(), oid::kInt8Array)
      .Text(kTokenDuration, oid::kInterval)
      .Text(kIdleDuration, oid::kInterval);
  // The incremental computation reads what the previous lock holder
  // committed statement by statement, so it needs READ COMMITTED whatever
  // the database's default_transaction_isolation says.
  auto tx = co_await Tx::Begin(*pool_, ctx, "BEGIN ISOLATION LEVEL READ COMMITTED");
  if (!tx.ok()) co_return tx.error().Wrap("failed to update summary");
  // The stored state's cost table, to name it when this computation
  // replaces it, and the time of the computation that left it. Another
  // computation may commit between this read and the function's lock; then
  // what is read is the state before that. Read through the owner-run
  // function (the runtime role has no right on the state table); without
  // it (a schema not migrated) nothing is read, so the update function's
  // own error is the one reported.
  auto state = co_await tx->conn().Query(
      ctx, "SELECT to_regprocedure('nalu.get_summary_state()') IS NOT NULL", {});
  bool state_function = false;
  if (state.ok() && state->rows() == 1) {
    auto exists = state->row(0).Bool(0);
    state_function = exists.ok() && *exists;
  }
  if (state_function) {
    state = co_await tx->conn().Query(
        ctx,
        "SELECT array_to_string(r_features, ','), array_to_string(r_costs, ','), " NALU_PG_MICROS(
            "r_updated_at") " FROM nalu.get_summary_state()",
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
  if (state->rows() == 1 && !state->row(0).IsNull(2)) {
    if (auto at = ReadTime(state->row(0), 2); at.ok()) update->state_updated_at = *at;
  }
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

asio::awaitable<Result<int64_t>> LicenseDB::CountUsedTokens(const Context& ctx, Time from,
                                                            Time to) {
  std::string sql = "SELECT coalesce(sum(costs), 0)::bigint FROM nalu.summary_view WHERE true";
  Params params;
  if (!from.IsZero()) {
    Timestamptz(params, ClampToTimestamptz(from));
    sql += " AND start_time >= $" + std::to_string(params.size());
  }
  if (!to.IsZero()) {
    Timestamptz(params, ClampToTimestamptz(to));
    sql += " AND start_time <= $" + std::to_string(params.size());
  }
  auto res = co_await RunOnce(*pool_, ctx, sql, params);
  if (!res.ok()) co_return res.error().Wrap("failed to count used tokens");
  if (res->rows() == 0) co_return NoRows().Wrap("failed to count used tokens");
  co_return res->row(0).Int64(0);
}

asio::awaitable<Result<records::Summary>> LicenseDB::GetUsageSummaryInterval(
    const Context& ctx, records::Interval interval) {
  records::Summary summary;
  if (auto st = CheckText(interval); !st.ok())
    co_return st.error().Wrap("failed to query usage summary");
  Params params;
  Varchar(params, interval);
  Status st = co_await ReadBuckets(
      *pool_, ctx, "SELECT " NALU_PG_MICROS("r_date") ", r_tokens FROM nalu.get_usage_summary($1)",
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
      *pool_, ctx,
      "SELECT " NALU_PG_MICROS("r_date") ", r_tokens FROM nalu.get_usage_summary_today()", {},
      summary);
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

}  // namespace nalu::pg
