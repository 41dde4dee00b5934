// pg::LicenseDB's construction, its connection check and the schema
// version. The operations live beside it by table group:
// license_db_ingest.cc, license_db_listings.cc, license_db_summary.cc and
// license_db_grants.cc.
#include "storage/pg/license_db.h"

#include <utility>

#include "storage/pg/conn_string.h"
#include "storage/pg/statements.h"

namespace nalu::pg {

// Builds the main pool and, if a read connection string is given, a second pool for read-only
// sessions. The main pool comes first because its stream limit may size the second. Either string
// failing to parse ends the call with an error that tells which one it was.
Result<std::unique_ptr<LicenseDB>> NewLicenseDB(const Context&, std::string_view conn_string,
                                                CancelSender& cancels, size_t workers,
                                                std::chrono::nanoseconds statement_timeout,
                                                PoolLimits pool_limits) {
  auto config = ParsePoolConfig(conn_string, workers);
  if (!config.ok()) return config.error().Wrap("failed to parse connection string");
  config->limits.statement_timeout = statement_timeout;
  config->max_stream_conns = pool_limits.max_stream_conns;
  config->acquire_timeout = pool_limits.acquire_timeout;
  auto pool = Pool::Create(std::move(*config), cancels);
  std::shared_ptr<Pool> read_pool;
  if (!pool_limits.read_conn_string.empty()) {
    const std::string& read = pool_limits.read_conn_string;
    bool sized = false;
    // Looks in the string itself for an explicit pool_max_conns; without one the main pool's
    // stream limit sets the size.
    for (const ConnParam& p : ConnParams(read)) sized = sized || p.key == "pool_max_conns";
    auto read_config = ParsePoolConfig(read, workers);
    if (!read_config.ok())
      return read_config.error().Wrap("failed to parse read connection string");
    if (!sized) read_config->max_conns = pool->stream_limit();
    // Must follow the line that may change max_conns: all connections of the read pool may serve
    // streams.
    read_config->max_stream_conns = read_config->max_conns;
    read_config->acquire_timeout = pool_limits.acquire_timeout;
    read_config->limits.statement_timeout = statement_timeout;
    read_config->limits.read_only = true;
    read_pool = Pool::Create(std::move(*read_config), cancels);
  }
  return std::make_unique<LicenseDB>(std::move(pool), std::move(read_pool));
}

// Runs after an explicit Close too, so Pool::Close can be called twice on the same pool.
LicenseDB::~LicenseDB() { (void)Close(); }

Status LicenseDB::Close() {
  pool_->Close();
  // The read pool is null when no read connection string was given.
  if (read_pool_) read_pool_->Close();
  return {};
}

asio::awaitable<Status> LicenseDB::Ping() {
  auto lease = co_await pool_->Acquire(Context::Background());
  if (!lease.ok()) co_return lease.error();
  // An empty statement makes a round trip to the server without needing a table or a right. Only
  // the main pool is checked, and the background context brings no deadline of the caller's.
  auto res = co_await (*lease)->Query(Context::Background(), ";");
  if (!res.ok()) co_return res.error();
  co_return Status();
}

asio::awaitable<Result<storage::SchemaState>> LicenseDB::GetSchemaVersion(const Context& ctx) {
  // Through the owner-run function, since the runtime role has no right on
  // the version table; a schema older than the function is read directly.
  auto res =
      co_await RunOnce(*pool_, ctx, "SELECT r_version, r_dirty FROM nalu.schema_version()", {});
  // 42883 is undefined_function, the one error that leads to the table; any other, such as a lost
  // connection, is reported below. The second result replaces the first, so the checks that follow
  // serve both.
  if (!res.ok() && res.error().sqlstate() == "42883") {
    res = co_await RunOnce(*pool_, ctx, "SELECT version, dirty FROM nalu.schema_migrations", {});
  }
  if (!res.ok()) co_return res.error().Wrap("failed to read schema version");
  // An empty result has to be caught before row(0) is read.
  if (res->rows() == 0) co_return NoRows().Wrap("failed to read schema version");
  storage::SchemaState state;
  RowScanner scan(res->row(0));
  // Both queries select the version first and the flag second, so one scan fits either; its status
  // is checked once, after both columns.
  scan.Int64(0, state.version).Bool(1, state.dirty);
  if (!scan.ok()) co_return scan.status().error().Wrap("failed to read schema version");
  co_return state;
}

}  // namespace nalu::pg
