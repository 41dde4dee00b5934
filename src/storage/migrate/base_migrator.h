// The migration engine for one schema and one tree of numbered SQL files.
//
// `BaseMigrator` ensures the schema exists, keeps the version table through
// its `Runner`, applies the files above the recorded version in ascending
// order and answers whether the database is at the newest version. Files
// live in the directory "files" of the tree given at creation (which must
// outlive the migrator) and are rendered as text templates with the role
// names. Role names reach SQL text unquoted, so only plain lower-case SQL
// identifiers are accepted for them, and none that names another or every
// role (public, current_user, ...).
//
// The calls block the calling thread: the engine runs its database work on
// a private io_context. One caller at a time; the migrator holds a
// connection pool and the runner's connection from creation to Close.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/migrate/runner.h"
#include "storage/migrate/template_fs.h"
#include "storage/pg/pool.h"
#include "util/context.h"
#include "util/embedded_fs.h"
#include "util/logging.h"
#include "util/result.h"

namespace nalu::migrate {

inline constexpr std::string_view kSourceDir = "files";

struct MigrationStep {
  std::string SQLFile;
};

// Whether `name` is a plain SQL identifier: [a-z_][a-z0-9_]*.
bool IsPlainIdentifier(std::string_view name);
// Whether `name` is a role name that a GRANT or an owner change reads as
// another role or as every role: public, none, current_role, current_user,
// session_user, or a name beginning with "pg_" (reserved by PostgreSQL).
bool IsReservedRoleName(std::string_view name);

class BaseMigrator {
 public:
  // Validates the file names and role names, connects with
  // `config.AdminConnectionString`, creates `schema` (owned by
  // `config.AdminUser`) and its version table, and binds the runner to the
  // files of `files`, rendered with `config`.
  static Result<std::unique_ptr<BaseMigrator>> New(const Context& ctx, const EmbeddedFS& files,
                                                   std::string schema, DBConfig config);
  ~BaseMigrator();

  // Whether the information schema lists schema.table.
  Result<bool> DoesTableExist(std::string_view schema, std::string_view table);
  // Records version 1 when `legacy_table` exists and no version is recorded
  // yet, 0 when it does not; a recorded version is kept.
  Status InitializeVersioning(std::string_view schema, std::string_view legacy_table);
  // Versions of the files above `current`, ascending.
  std::vector<uint32_t> GetRemainingUpVersions(uint64_t current) const;
  // Applies the remaining files, logging "migrating to version <v>..." per step.
  Status Migrate(const log::Logger& logger);
  // True when no file is above the recorded clean version.
  Result<bool> HasLatestVersion();
  // Closes the runner and the pool. Idempotent.
  Status Close();

  // Brings the database up to version `v` (tests stop at intermediate ones).
  Status MigrateTo(uint32_t v);
  // The recorded version ("no migration" when there is none).
  Result<VersionState> Version();
  // Replaces the recorded version by (v, false) without running a file.
  Status Force(int64_t v);
  // How long forcing and migrating wait for the database lock.
  void SetLockTimeout(std::chrono::steady_clock::duration d) { runner_->set_lock_timeout(d); }

  const std::map<uint32_t, MigrationStep>& MigrationSteps() const { return steps_; }
  const Runner& runner() const { return *runner_; }

 private:
  BaseMigrator(const Context& ctx, const EmbeddedFS& files, DBConfig config, std::string schema);
  // Creates the schema unless it exists and gives it to `admin_user`, under
  // the migration lock (released at commit).
  asio::awaitable<Status> EnsureSchema(const std::string& admin_user);

  Context ctx_;
  std::unique_ptr<asio::io_context> io_;
  TemplateFS fs_;
  std::string schema_;
  pg::CancelSender cancels_;  // for db_'s connections: declared before, so it outlives them
  std::shared_ptr<pg::Pool> db_;
  std::unique_ptr<Runner> runner_;
  std::map<uint32_t, MigrationStep> steps_;
  bool closed_ = false;
};

}  // namespace nalu::migrate
