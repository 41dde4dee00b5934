// pg::LicenseDB's licences, grants and their uses (nalu.license,
// nalu.checked_features, nalu.grants, nalu.usages) and the report read from
// them (nalu.usages_view).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/pg/license_db.h"
#include "storage/pg/statements.h"
#include "storage/pg/values.h"

namespace nalu::pg {

namespace {

// The work of SaveGrant inside its transaction: finds or adds the feature
// row under the licence, then adds the grant; returns the grant's id.
asio::awaitable<Result<int64_t>> InsertGrant(const Context& ctx, Connection& conn,
                                             const std::string& feature,
                                             const std::string& license_id, Time checkout,
                                             Time expiry, const std::string& service_id,
                                             const records::ID& resource,
                                             const std::string& cluster_id) {
  // The feature row under this licence, if there is one.
  std::optional<int64_t> feature_id;
  {
    // The lookup is scoped in its own block, so its parameters and error state are gone before the
    // inserts build theirs. The order of the two calls fixes the numbers: the feature is $1 and
    // the licence id $2.
    Params params;
    Varchar(params, feature);
    Varchar(params, license_id);
    // Holds a row that arrived but could not be read, so that below it can be told apart from an
    // error of the query itself.
    std::optional<Error> scan_error;
    bool any_row = false;
    Status st = co_await conn.QueryEach(
        ctx,
        "SELECT cf.id FROM nalu.checked_features cf JOIN nalu.license l ON cf.license_id = l.id "
        "WHERE cf.feature_name = $1 AND l.license_id = $2",
        params, [&](const Row& row) -> Status {
          any_row = true;
          // The first row wins. Later rows are passed over with an OK status, since an error
          // returned here would fail the whole grant.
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
      // Picks the inner text by how far the read got: a bad id keeps its own error, a failure
      // after the first row is "failed to read response", and one before it is "failed to query
      // rows". A missing table therefore reads "failed to query features table: failed to query
      // rows: relation ...".
      Error inner = scan_error ? *scan_error
                               : st.error().Wrap(any_row ? "failed to read response"
                                                         : "failed to query rows");
      co_return inner.Wrap("failed to query features table");
    }
  }
  // First grant of this feature under the licence. The INSERT takes the licence's key from a
  // SELECT, so an unknown licence id inserts nothing and returns no row.
  if (!feature_id) {
    Params params;
    Varchar(params, feature);
    Varchar(params, license_id);
    auto res =
        co_await conn.Query(ctx,
                            "INSERT INTO nalu.checked_features (feature_name, license_id) "
                            "SELECT $1, id FROM nalu.license WHERE license_id = $2 RETURNING id",
                            params);
    // Folds three outcomes into one Result: the statement failed, it ran but returned no row (no
    // such licence, reported as NoRows), or it returned the new id.
    Result<int64_t> id = !res.ok()          ? Result<int64_t>(res.error())
                         : res->rows() == 0 ? Result<int64_t>(NoRows())
                                            : res->row(0).Int64(0);
    if (!id.ok()) co_return id.error().Wrap("failed to insert checked feature");
    feature_id = *id;
  }

  // The calls must follow the placeholders $1 to $6. The expiry, $2, is written twice, to
  // checkin_time and expires_at: a new grant counts as checked in from its expiry on unless
  // SaveCheckIn or ExtendGrant moves that time. GetNumberOfGrants relies on this.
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
  if (!grant_id.ok()) co_return grant_id.error().Wrap("failed to insert grant");
  co_return *grant_id;
}

}  // namespace

asio::awaitable<Result<records::Report>> LicenseDB::GetUsageReport(const Context& ctx) {
  records::Report report;
  // The empty text leaves a failed query's error without a prefix; only errors while reading the
  // response get one.
  Status st = co_await ReadRows(
      *pool_, ctx,
      "SELECT feature_name, total_checkouts, total_checkins, used_checkouts FROM nalu.usages_view",
      {}, "", "failed to read response", [&](const Row& row) -> Status {
        records::FeatureUsage f;
        RowScanner scan(row);
        scan.String(0, f.Feature)
            .Int64(1, f.NumCheckouts)
            .Int64(2, f.NumCheckins)
            .Int64(3, f.NumUsages);
        // One unreadable row fails the whole report, so a caller never gets a partial list.
        if (!scan.ok()) return scan.status().error().Wrap("failed to parse row");
        report.Features.push_back(std::move(f));
        return {};
      });
  if (!st.ok()) co_return st.error();
  // Counted from the rows just read, not by a second query, so it agrees with the list; an empty
  // view gives 0.
  report.NumCheckedFeatures = static_cast<int64_t>(report.Features.size());
  co_return report;
}

// Adds the licence unless the same pair of licence id and product id is stored already. A repeated
// call inserts nothing and still succeeds.
asio::awaitable<Status> LicenseDB::SaveLicense(const Context& ctx, std::string license_id,
                                               std::string product_id) {
  // Both texts are checked before a connection is leased, so a refused one costs no statement.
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

// Runs InsertGrant in one transaction, so a feature row added for this grant does not remain if
// the grant's own insert fails.
asio::awaitable<Result<int64_t>> LicenseDB::SaveGrant(const Context& ctx, std::string feature,
                                                      std::string license_id, Time checkout,
                                                      Time expiry, std::string service_id,
                                                      records::ID resource,
                                                      std::string cluster_id) {
  // The resource is not in this list because its text is made by ID::String, not taken from the
  // caller.
  for (const auto* s : {&feature, &license_id, &service_id, &cluster_id}) {
    if (auto st = CheckText(*s); !st.ok()) co_return st.error();
  }
  auto tx = co_await Tx::Begin(*pool_, ctx);
  if (!tx.ok()) co_return tx.error().Wrap("failed to create tx");
  Result<int64_t> grant_id = co_await InsertGrant(ctx, tx->conn(), feature, license_id, checkout,
                                                  expiry, service_id, resource, cluster_id);
  // Computed before the co_await: g++ 12 evaluates both arms of a
  // conditional expression inside a co_await's operands.
  Status work;
  // A default Status means success, so it is replaced only when InsertGrant failed.
  if (!grant_id.ok()) work = grant_id.error();
  // The result covers both the work and the end of the transaction. The id may be returned only
  // once this is OK: before that the grant could still be lost in the commit.
  Status done = co_await FinalizePgxTx(ctx, *tx, std::move(work));
  if (!done.ok()) co_return done.error();
  co_return *grant_id;
}

// An unknown id is not an error: no row arrives and the default Grant is returned, so callers must
// recognise an empty one. The joins are inner joins, so a grant without its feature or licence row
// also comes back empty.
asio::awaitable<Result<records::Grant>> LicenseDB::GetGrant(const Context& ctx, int64_t grant_id) {
  records::Grant grant;
  Params params;
  params.Int8(grant_id);
  Status st = co_await ReadRows(
      *pool_, ctx,
      "SELECT " NALU_PG_MICROS("g.checkout_time") ", " NALU_PG_MICROS("g.expires_at")
      ", cf.feature_name, g.service_id, l.license_id, l.product_id "
      "FROM nalu.grants g JOIN nalu.checked_features cf ON g.feature_id = cf.id "
      "JOIN nalu.license l ON cf.license_id = l.id WHERE g.id = $1",
      params, "failed to query rows", "failed to read response", [&](const Row& row) -> Status {
        records::Grant g;
        Time issued, expires;
        RowScanner scan(row);
        scan.Time(0, issued)
            .Time(1, expires)
            .String(2, g.Feature)
            .String(3, g.ServiceID)
            .String(4, g.LicenseID)
            .String(5, g.ProductID);
        if (!scan.ok()) return scan.status().error().Wrap("failed to parse row");
        // The columns are read in microseconds, but a Grant holds whole Unix seconds; the fraction
        // is dropped here.
        g.IssuedAt = issued.ToUnix();
        g.ExpiresAt = expires.ToUnix();
        grant = std::move(g);
        return {};
      });
  if (!st.ok()) co_return st.error();
  co_return grant;
}

// Moves the check-in time together with the expiry, as SaveGrant sets them. With a future t, a
// grant that had run out counts as open again in GetNumberOfGrants. An id that matches no grant
// updates nothing and returns OK.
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
  // All entries are checked before the transaction begins, so a refused text in the last one
  // leaves nothing to roll back.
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
  // Every return after Begin goes through FinalizePgxTx, which needs the error to know that the
  // work failed.
  if (!res.ok()) co_return co_await FinalizePgxTx(ctx, *tx, res.error());
  // One insert per use, in the same transaction as the check-in time. If the second of two uses
  // fails, the first use and the new check-in time are undone as well. Without entries only the
  // time is written.
  for (const auto& e : entries) {
    Params params;
    Timestamptz(params, e.CheckOut);
    Timestamptz(params, e.CheckIn);
    params.Int8(grant_id);
    Varchar(params, e.ResourceID.String());
    // Empty stats are stored as SQL NULL, since an empty text is not valid JSON.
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
  // "Open" is judged by this process's clock, passed as $3, not by the server's now(). A grant
  // whose check-in time equals that instant is no longer counted.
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
        // count(*) yields one row even when nothing matches, so an unknown feature or licence
        // gives 0 and no error.
        count = *v;
        return {};
      });
  if (!st.ok()) co_return st.error();
  co_return count;
}

}  // namespace nalu::pg
