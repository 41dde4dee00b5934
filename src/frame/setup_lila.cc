/*
 * Turns the options into a running backend in dependent steps: prepare the database, open the
 * storage with the service connection string this yields, wrap the storage in a tracer with its
 * metrics tracker, and build the core on top. The first failure returns at once and later steps do
 * not run. Ownership moves along the chain, from storage to tracer to core.
 */
#include "frame/setup_lila.h"

#include <chrono>

#include "frame/cpu_quota.h"
#include "frame/database_setup.h"
#include "observe/metrics/db_tracker.h"
#include "observe/metrics/service_registry.h"
#include "storage/license_tracer.h"
#include "storage/pg/license_db.h"
#include "usage/usage_core.h"
#include "util/context.h"

namespace nalu::frame {

namespace {

constexpr auto kStorageDeadline = std::chrono::seconds(5);

}  // namespace

Result<std::shared_ptr<usage::Lila>> SetupLila(const config::Options& options,
                                               boost::asio::any_io_executor updater,
                                               pg::CancelSender& cancels) {
  DatabaseOptions db;
  db.connection_string = options.postgres.String();
  db.runtime_user = options.postgres.runtime_user;
  db.runtime_password = options.postgres.runtime_password;
  db.migrate = options.migrate;
  db.connect_timeout = options.postgres.connect_timeout;
  auto settings = PrepareDatabase(db);
  if (!settings.ok()) return settings.error();

  // The deadline covers opening the storage only; it ends with this call.
  const Context storage_ctx = Context::Background().WithTimeout(kStorageDeadline);
  pg::PoolLimits pool_limits;
  pool_limits.max_stream_conns = options.postgres.stream_conns;
  pool_limits.acquire_timeout = options.postgres.acquire_timeout;
  if (!options.postgres.read_connection_string.empty()) {
    // The copy carries over the runtime user and password, so both service strings derive from the
    // same settings. It goes through ConnectionStrings rather than PrepareDatabase, which has
    // already run for the main database.
    DatabaseOptions read = db;
    read.connection_string = options.postgres.read_connection_string;
    auto read_settings = ConnectionStrings(read);
    // The prefix tells this fault apart from one in the main connection string.
    if (!read_settings.ok()) return read_settings.error().Wrap("read connection string");
    pool_limits.read_conn_string = read_settings->service_connection_string;
  }
  auto storage = pg::NewLicenseDB(storage_ctx, settings->service_connection_string, cancels,
                                  WorkerThreads(), options.postgres.statement_timeout, pool_limits);
  if (!storage.ok()) return storage.error();

  auto tracker = metrics::NewDBTracker(metrics::ServiceRegistry());
  if (!tracker.ok()) return tracker.error();
  auto traced = std::make_unique<storage::licenseTracer>(std::move(*storage), std::move(*tracker));

  // Takes a background context instead of storage_ctx: the core lives on after this call, and the
  // five-second deadline must not reach its work.
  auto core =
      usage::UsageCore::New(Context::Background(), std::move(updater), std::move(traced),
                            options.summary_update_interval, options.entitlement, options.costs);
  if (!core.ok()) return core.error();
  return std::shared_ptr<usage::Lila>(std::move(*core));
}

}  // namespace nalu::frame
