#include "storage/migrate/base_migrator.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "util/format.h"
#include "util/run_sync.h"

namespace nalu::migrate {

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  auto lower = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (!lower(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return lower(c) || (c >= '0' && c <= '9'); });
}

bool IsReservedRoleName(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"public", "none", "current_role", "current_user",
                                                   "session_user"};
  return name.starts_with("pg_") ||
         std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved);
}

namespace {

// The error for a role name of the configuration (`which`: "admin" or
// "runtime") that may not reach SQL text; nothing for an empty name.
std::optional<Error> CheckRoleName(std::string_view which, const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (!IsPlainIdentifier(name)) {
    return Error(
        Format(
            "invalid %s user name %q: only plain SQL identifiers ([a-z_][a-z0-9_]*) are accepted",
            which, name),
        ErrorKind::kInvalidInput);
  }
  if (IsReservedRoleName(name)) {
    return Error(Format("invalid %s user name %q: reserved role names (public, none, current_role, "
                        "current_user, "
                        "session_user, pg_*) are not accepted",
                        which, name),
                 ErrorKind::kInvalidInput);
  }
  return std::nullopt;
}

}  // namespace

BaseMigrator::BaseMigrator(const Context& ctx, const EmbeddedFS& files, DBConfig config,
                           std::string schema)
    : ctx_(ctx),
      io_(std::make_unique<asio::io_context>()),
      fs_(files, std::move(config)),
      schema_(std::move(schema)) {}

BaseMigrator::~BaseMigrator() { (void)Close(); }

Result<std::unique_ptr<BaseMigrator>> BaseMigrator::New(const Context& ctx, const EmbeddedFS& files,
                                                        std::string schema, DBConfig config) {
  // Names reach SQL text unquoted: refuse anything but plain identifiers,
  // and role names that stand for other or all roles, before any statement
  // runs. An empty admin user is passed on (the schema statement then
  // fails); an empty runtime user means none.
  if (!IsPlainIdentifier(schema)) {
    return Error(
        Format("invalid schema name %q: only plain SQL identifiers ([a-z_][a-z0-9_]*) are accepted",
               schema),
        ErrorKind::kInvalidInput);
  }
  if (auto bad = CheckRoleName("admin", config.AdminUser)) return *bad;
  if (auto bad = CheckRoleName("runtime", config.RuntimeUser)) return *bad;

  std::string admin_conn_string = config.AdminConnectionString;
  std::unique_ptr<BaseMigrator> m(new BaseMigrator(ctx, files, std::move(config), schema));

  auto entries = m->fs_.ReadDir(kSourceDir);
  if (!entries.ok()) return Errorf("failed to read source dir %v: %w", kSourceDir, entries.error());
  for (const auto& e : *entries) {
    auto digits = MigrationFileDigits(e.name);
    if (!digits) return Errorf("found malformed sql migration file name: %v", e.name);
    auto v = ParseMigrationVersion(*digits);
    if (!v.ok()) {
      return Errorf("failed to extract version from sql migration file %v: %w", e.name, v.error());
    }
    m->steps_[*v] = MigrationStep{e.name};
  }

  auto pool_config = pg::ParsePoolConfig(admin_conn_string);
  if (!pool_config.ok())
    return Errorf("failed to parse postgres connection string: %w", pool_config.error());
  m->db_ = pg::Pool::Create(std::move(*pool_config), m->cancels_);

  Status ensured = RunSync(*m->io_, m->EnsureSchema(m->fs_.data().AdminUser));
  if (!ensured.ok()) return Errorf("failed to ensure that schema exists: %w", ensured.error());

  auto runner = RunSync(*m->io_, Runner::Open(m->db_, schema, ctx));
  if (!runner.ok()) return Errorf("failed to create postgres instance: %w", runner.error());
  m->runner_ = std::move(*runner);

  if (auto st = m->runner_->SetSource(&m->fs_, std::string(kSourceDir)); !st.ok()) {
    return Errorf("failed to create source instance: %w", st.error());
  }
  m->runner_->set_lock_timeout(std::chrono::seconds(15));
  return m;
}

asio::awaitable<Status> BaseMigrator::EnsureSchema(const std::string& admin_user) {
  auto lease = co_await db_->Acquire(ctx_);
  if (!lease.ok()) co_return lease.error();
  pg::Connection& conn = **lease;
  auto db = co_await conn.Query(ctx_, "SELECT CURRENT_DATABASE()");
  if (!db.ok()) co_return db.error();
  // "IF NOT EXISTS" does not see a schema that another session has created
  // but not yet committed: the statement then fails on the catalog's unique
  // index, and two sessions changing the owner at once fail with "tuple
  // concurrently updated". Instances starting together therefore take the
  // migration lock for this transaction, so the later one finds the schema
  // committed and its owner set.
  uint32_t key = AdvisoryLockKey(schema_, kVersionTable, db->row(0).Text(0));
  auto sql = Format(
      "BEGIN; SELECT pg_advisory_xact_lock(%d); CREATE SCHEMA IF NOT EXISTS %s; ALTER SCHEMA %s "
      "OWNER TO %s; "
      "COMMIT;",
      key, schema_, schema_, admin_user);
  auto res = co_await conn.Exec(ctx_, sql);
  if (!res.ok()) {
    if (conn.TransactionStatus() != PQTRANS_IDLE)
      (void)co_await conn.Exec(Context::Background(), "ROLLBACK");
    co_return res.error();
  }
  co_return Status();
}

Result<bool> BaseMigrator::DoesTableExist(std::string_view schema, std::string_view table) {
  auto res = RunSync(*io_, [&]() -> asio::awaitable<Result<bool>> {
    auto lease = co_await db_->Acquire(ctx_);
    if (!lease.ok()) co_return lease.error();
    auto r = co_await (*lease)->Query(ctx_,
                                      "SELECT EXISTS (SELECT 1 FROM information_schema.tables "
                                      "WHERE table_schema = $1 AND table_name = $2)",
                                      pg::Params().Text(schema).Text(table));
    if (!r.ok()) co_return r.error();
    auto b = r->row(0).Bool(0);
    if (!b.ok()) co_return b.error();
    co_return *b;
  }());
  if (!res.ok())
    return Errorf("failed to check for table %v: %w", Format("%s.%s", schema, table), res.error());
  return res;
}

Status BaseMigrator::InitializeVersioning(std::string_view schema, std::string_view legacy_table) {
  auto exists = DoesTableExist(schema, legacy_table);
  if (!exists.ok())
    return Errorf("failed to check existence of %v table: %w", legacy_table, exists.error());
  auto version = Version();
  if (version.ok()) return {};  // recorded, clean or dirty
  if (!IsNoVersion(version.error()))
    return Errorf("failed to check version of the database: %w", version.error());
  // Forced under the lock only while still no version is recorded, so a
  // version written meanwhile by another instance is kept.
  Status st = RunSync(*io_, runner_->ForceInitial(ctx_, *exists ? 1 : 0));
  if (!st.ok()) return Errorf("failed to force initial version of the database: %w", st.error());
  return {};
}

std::vector<uint32_t> BaseMigrator::GetRemainingUpVersions(uint64_t current) const {
  std::vector<uint32_t> out;
  for (const auto& [v, step] : steps_) {
    if (v > current) out.push_back(v);
  }
  return out;  // the map is ordered
}

Status BaseMigrator::Migrate(const log::Logger& logger) {
  auto version = Version();
  if (!version.ok())
    return Errorf("failed to get current version of the database: %w", version.error());
  if (version->dirty) {
    // Another instance may be applying a step right now: look again once it
    // has released the lock.
    version = RunSync(*io_, runner_->VersionLocked(ctx_));
    if (!version.ok())
      return Errorf("failed to get current version of the database: %w", version.error());
  }
  if (version->dirty) return Error("discovered dirty state of the database, no migration possible");
  uint64_t current = version->version < 0 ? 0 : static_cast<uint64_t>(version->version);
  for (uint32_t v : GetRemainingUpVersions(current)) {
    logger.Infof("migrating to version %v...", v);
    Status st = MigrateTo(v);
    // Another instance may have applied this step since the version was
    // read: the database already stands at v or beyond, so carry on.
    if (!st.ok() && IsNoChange(st.error())) continue;
    if (!st.ok()) return st.error().Wrap(Format("failed to migrate to version %v", v));
  }
  return {};
}

Result<bool> BaseMigrator::HasLatestVersion() {
  auto version = Version();
  if (!version.ok()) return Errorf("failed to retrieve database version: %w", version.error());
  if (version->dirty) return Error("database is in a dirty state");
  uint64_t current = version->version < 0 ? 0 : static_cast<uint64_t>(version->version);
  return GetRemainingUpVersions(current).empty();
}

Status BaseMigrator::MigrateTo(uint32_t v) { return RunSync(*io_, runner_->MigrateTo(ctx_, v)); }

Result<VersionState> BaseMigrator::Version() { return RunSync(*io_, runner_->Version(ctx_)); }

Status BaseMigrator::Force(int64_t v) { return RunSync(*io_, runner_->Force(ctx_, v)); }

Status BaseMigrator::Close() {
  if (closed_) return {};
  closed_ = true;
  Status source;  // the in-memory source has nothing to close
  Status database = runner_ ? runner_->Close() : Status();
  if (!source.ok() || !database.ok()) {
    return Errorf("source error %v --- database error: %v",
                  source.ok() ? "<nil>" : source.error().message(),
                  database.ok() ? "<nil>" : database.error().message());
  }
  if (db_) db_->Close();
  // Connections are closed on this thread: nothing of the pool outlives the
  // io_context.
  runner_.reset();
  db_.reset();
  return {};
}

}  // namespace nalu::migrate
