// The schema-migration runner: keeps the version table
// `<schema>.schema_migrations` (at most one row: version, dirty) and applies
// numbered migration files one at a time under a PostgreSQL session
// advisory lock held on the runner's own connection.
//
// Dirty protocol: before a file runs its version is written with dirty =
// true; after it succeeded, dirty = false. A failed file leaves the dirty
// row, and every later step is refused until the row is repaired by hand.
// The runner never lowers a recorded version: asking for a version at or
// below the recorded one changes nothing ("no change").
//
// Thread-safety: one caller at a time (its connection is leased for the
// runner's whole life). Coroutines run on the pool's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "storage/migrate/template_fs.h"
#include "storage/pg/pool.h"
#include "util/context.h"
#include "util/result.h"

namespace nalu::migrate {

namespace asio = boost::asio;

inline constexpr std::string_view kVersionTable = "schema_migrations";

// The runner's texts that callers may see.
inline constexpr std::string_view kErrNoVersion = "no migration";
inline constexpr std::string_view kErrNoChange = "no change";
inline constexpr std::string_view kErrLockTimeout = "timeout: can't acquire database lock";
// The runner's answers that callers recognise, by kind: no version recorded
// (the version table has no row: kNoRows) and a step to the version already
// passed (kNoChange). Wrapping keeps the kind.
inline bool IsNoVersion(const Error& e) { return e.Is(ErrorKind::kNoRows); }
inline bool IsNoChange(const Error& e) { return e.Is(ErrorKind::kNoChange); }

struct VersionState {
  int64_t version = 0;
  bool dirty = false;
};

// Advisory lock key: CRC-32 (IEEE) of schema, NUL, table, NUL, database
// name, times 1486364155, modulo 2^32.
uint32_t AdvisoryLockKey(std::string_view schema, std::string_view table,
                         std::string_view database);

// The name pattern of migration files: ^([0-9]+)_.+\.up\.sql$. Returns the
// leading digits, or nullopt when the name does not match.
std::optional<std::string> MigrationFileDigits(std::string_view name);

// The version those digits name; fails with "parsing \"<digits>\": value out
// of range" when they do not fit 32 bits.
Result<uint32_t> ParseMigrationVersion(std::string_view digits);

// "name" with embedded quotes doubled, as a SQL identifier.
std::string QuoteIdentifier(std::string_view name);

class Runner {
 public:
  // Checks that the server answers, reads the database name, leases one
  // connection of `pool` for the runner's life and creates the version table
  // unless `schema` already has one (under the lock, waited for without
  // limit).
  static asio::awaitable<Result<std::unique_ptr<Runner>>> Open(std::shared_ptr<pg::Pool> pool,
                                                               std::string schema,
                                                               const Context& ctx);

  // Binds the file source: the migration files in `dir` of `fs`. Fails with
  // "duplicate migration file: <name>" when two files share a version.
  Status SetSource(const TemplateFS* fs, std::string dir);

  // How long Force and MigrateTo wait for the lock (15 s by default).
  void set_lock_timeout(std::chrono::steady_clock::duration d) { lock_timeout_ = d; }

  // The recorded version; "no migration" when no row exists. Takes no lock.
  asio::awaitable<Result<VersionState>> Version(const Context& ctx);

  // The recorded version read while holding the lock, so that a step being
  // applied by another instance has ended.
  asio::awaitable<Result<VersionState>> VersionLocked(const Context& ctx);

  // Replaces the table's content by (v, false) without running any file.
  asio::awaitable<Status> Force(const Context& ctx, int64_t v);
  // As Force, but only while no version is recorded (checked under the lock);
  // a version recorded meanwhile by another instance is kept.
  asio::awaitable<Status> ForceInitial(const Context& ctx, int64_t v);

  // Applies every file above the recorded version up to `v`, in ascending
  // order, under the lock.
  asio::awaitable<Status> MigrateTo(const Context& ctx, uint32_t v);

  // Gives the connection back to the pool. Idempotent.
  Status Close();

  const std::string& database() const { return database_; }
  uint32_t lock_key() const { return lock_key_; }

 private:
  Runner(std::string schema, pg::Pool::Lease conn)
      : schema_(std::move(schema)), conn_(std::move(conn)) {}

  std::string Table() const;
  asio::awaitable<Status> Lock(const Context& ctx,
                               std::optional<std::chrono::steady_clock::duration> timeout);
  asio::awaitable<Status> Unlock();
  asio::awaitable<Result<std::optional<VersionState>>> ReadVersion(const Context& ctx);
  asio::awaitable<Status> WriteVersion(const Context& ctx, int64_t v, bool dirty);
  asio::awaitable<Status> MigrateLocked(const Context& ctx, uint32_t v);
  asio::awaitable<Status> Apply(const Context& ctx, const std::string& name);
  Result<TemplateFile> OpenVersion(int64_t v) const;

  std::string schema_;
  pg::Pool::Lease conn_;
  std::string database_;
  uint32_t lock_key_ = 0;
  std::chrono::steady_clock::duration lock_timeout_ = std::chrono::seconds(15);
  const TemplateFS* fs_ = nullptr;
  std::string dir_;
  std::map<uint32_t, std::string> files_;  // version -> file name
};

}  // namespace nalu::migrate
