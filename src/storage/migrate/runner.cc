/*
 * Applies numbered SQL files over one leased connection and records progress in a version table of
 * at most one row. Open leases the connection, derives the lock key and creates the table;
 * SetSource must then supply the files before migrating. Public operations that change the version
 * take a session-level advisory lock, do their work and unlock, so instances on one database take
 * turns. Around each file the version is written twice, first dirty and then clean, so an
 * interrupted step stays visible.
 */
#include "storage/migrate/runner.h"

#include <zlib.h>

#include <charconv>
#include <regex>

#include "util/format.h"

namespace nalu::migrate {

namespace {

constexpr uint64_t kLockSalt = 1486364155;

// True for the empty text too. A file holding only SQL comments isn't blank and is sent to the
// server.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The 1-based line of a 1-based character position (server positions count
// characters, not bytes); 0 when there is none.
int LineOfPosition(std::string_view text, int position) {
  if (position <= 0) return 0;
  int line = 1;
  int chars = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // UTF-8 continuation byte
    if (++chars >= position) break;
    if (c == '\n') ++line;
  }
  return line;
}

}  // namespace

// The zero bytes keep the parts apart: "ab" with "c" differs from "a" with "bc". Both factors are
// below 2^32, so the product fits 64 bits before its low half is kept. All instances must compute
// the same key, or they stop excluding each other.
uint32_t AdvisoryLockKey(std::string_view schema, std::string_view table,
                         std::string_view database) {
  std::string input;
  input.append(schema).push_back('\0');
  input.append(table).push_back('\0');
  input.append(database);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
  return static_cast<uint32_t>((static_cast<uint64_t>(crc) * kLockSalt) & 0xFFFFFFFFu);
}

std::optional<std::string> MigrationFileDigits(std::string_view name) {
  static const std::regex kPattern(R"(^([0-9]+)_.+\.up\.sql$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(name.begin(), name.end(), m, kPattern)) return std::nullopt;
  // `.` must not match a line break, as in the usual regular-expression syntax.
  if (name.find('\n') != std::string_view::npos) return std::nullopt;
  return m[1].str();
}

Result<uint32_t> ParseMigrationVersion(std::string_view digits) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Digits from MigrationFileDigits can fail only by overflow, as 4294967296 does, hence the
  // single message.
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    return Error(Format("parsing %q: value out of range", digits));
  }
  return v;
}

// Doubles inner quotes, so a"b becomes "a""b" and can't end the identifier early.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Runner::Table() const {
  return QuoteIdentifier(schema_) + "." + QuoteIdentifier(kVersionTable);
}

asio::awaitable<Result<std::unique_ptr<Runner>>> Runner::Open(std::shared_ptr<pg::Pool> pool,
                                                              std::string schema,
                                                              const Context& ctx) {
  auto lease = co_await pool->Acquire(ctx);
  if (!lease.ok()) co_return lease.error();
  // The runner keeps this one connection, because the advisory lock belongs to the session that
  // took it.
  std::unique_ptr<Runner> r(new Runner(std::move(schema), std::move(*lease)));
  if (auto ping = co_await r->conn_->Exec(ctx, ";"); !ping.ok()) co_return ping.error();
  auto db = co_await r->conn_->Query(ctx, "SELECT CURRENT_DATABASE()");
  if (!db.ok()) co_return db.error();
  r->database_ = std::string(db->row(0).Text(0));
  r->lock_key_ = AdvisoryLockKey(r->schema_, kVersionTable, r->database_);

  // Has no timeout of its own: it waits until the lock is free or `ctx` ends.
  if (auto st = co_await r->Lock(ctx, std::nullopt); !st.ok()) co_return st.error();
  Status created;
  auto exists = co_await r->conn_->Query(ctx,
                                         "SELECT COUNT(1) FROM information_schema.tables WHERE "
                                         "table_schema = $1 AND table_name = $2 LIMIT 1",
                                         pg::Params().Text(r->schema_).Text(kVersionTable));
  if (!exists.ok()) {
    // Kept rather than returned, so that the unlock below still runs.
    created = exists.error();
  } else if (*exists->row(0).Int64(0) == 0) {
    auto res = co_await r->conn_->Exec(
        ctx, "CREATE TABLE IF NOT EXISTS " + r->Table() +
                 " (version bigint not null primary key, dirty boolean not null)");
    if (!res.ok()) created = res.error();
  }
  auto unlocked = co_await r->Unlock();
  if (!created.ok()) co_return created.error();
  if (!unlocked.ok()) co_return unlocked.error();
  co_return r;
}

// Borrows `fs`, which must outlive the runner. The members are set only after the whole directory
// has been read, so a failure keeps the earlier source.
Status Runner::SetSource(const TemplateFS* fs, std::string dir) {
  auto entries = fs->ReadDir(dir);
  if (!entries.ok()) return entries.error();
  std::map<uint32_t, std::string> files;
  for (const auto& e : *entries) {
    auto digits = MigrationFileDigits(e.name);
    if (!digits) continue;
    auto v = ParseMigrationVersion(*digits);
    if (!v.ok()) continue;
    // Compares numbers, not names: 7_a.up.sql and 007_b.up.sql collide.
    if (!files.emplace(*v, e.name).second) return Error("duplicate migration file: " + e.name);
  }
  fs_ = fs;
  dir_ = std::move(dir);
  files_ = std::move(files);
  return {};
}

asio::awaitable<Status> Runner::Lock(const Context& ctx,
                                     std::optional<std::chrono::steady_clock::duration> timeout) {
  Context lock_ctx = timeout ? ctx.WithTimeout(*timeout) : ctx;
  auto res =
      co_await conn_->Query(lock_ctx, "SELECT pg_advisory_lock($1)", pg::Params().Int8(lock_key_));
  if (res.ok()) co_return Status();
  // Only this call's own limit becomes the lock timeout message; if the caller's context has
  // ended, its error is passed on.
  if (res.error().Is(ErrorKind::kTimedOut) && !ctx.Done()) {
    co_return Error(std::string(kErrLockTimeout), ErrorKind::kTimedOut);
  }
  co_return res.error();
}

asio::awaitable<Status> Runner::Unlock() {
  // Always runs, also after the caller's context ended.
  auto res = co_await conn_->Query(Context::Background(), "SELECT pg_advisory_unlock($1)",
                                   pg::Params().Int8(lock_key_));
  if (!res.ok()) co_return res.error();
  co_return Status();
}

asio::awaitable<Result<std::optional<VersionState>>> Runner::ReadVersion(const Context& ctx) {
  auto res = co_await conn_->Query(ctx, "SELECT version, dirty FROM " + Table() + " LIMIT 1");
  if (!res.ok()) co_return res.error();
  // An empty optional means that no version is recorded, which is not an error at this level.
  if (res->rows() == 0) co_return std::optional<VersionState>();
  auto v = res->row(0).Int64(0);
  if (!v.ok()) co_return v.error();
  auto d = res->row(0).Bool(1);
  if (!d.ok()) co_return d.error();
  co_return std::optional<VersionState>(VersionState{*v, *d});
}

asio::awaitable<Result<VersionState>> Runner::Version(const Context& ctx) {
  auto v = co_await ReadVersion(ctx);
  if (!v.ok()) co_return v.error();
  if (!*v) co_return Error(std::string(kErrNoVersion), ErrorKind::kNoRows);
  co_return **v;
}

// Takes the lock so that it waits for a running migration instead of reading its temporary dirty
// mark.
asio::awaitable<Result<VersionState>> Runner::VersionLocked(const Context& ctx) {
  if (auto st = co_await Lock(ctx, lock_timeout_); !st.ok()) co_return st.error();
  auto v = co_await Version(ctx);
  Status unlocked = co_await Unlock();
  if (v.ok() && !unlocked.ok()) co_return unlocked.error();
  co_return v;
}

// Replaces the row inside one transaction, so other sessions see the old version or the new one,
// not an empty table. No transaction may be open on entry.
asio::awaitable<Status> Runner::WriteVersion(const Context& ctx, int64_t v, bool dirty) {
  Status st;
  if (auto r = co_await conn_->Exec(ctx, "BEGIN"); !r.ok()) co_return r.error();
  if (auto r = co_await conn_->Query(ctx, "DELETE FROM " + Table()); !r.ok()) {
    st = r.error();
  } else if (auto ins = co_await conn_->Query(
                 ctx, "INSERT INTO " + Table() + " (version, dirty) VALUES ($1, $2)",
                 pg::Params().Int8(v).Bool(dirty));
             !ins.ok()) {
    st = ins.error();
  } else if (auto c = co_await conn_->Exec(ctx, "COMMIT"); !c.ok()) {
    st = c.error();
  }
  // A failed statement leaves the transaction aborted, and later commands would be refused. The
  // background context lets the rollback run even if the caller's has ended.
  if (!st.ok() && conn_->TransactionStatus() != PQTRANS_IDLE) {
    (void)co_await conn_->Exec(Context::Background(), "ROLLBACK");
  }
  co_return st;
}

asio::awaitable<Status> Runner::Force(const Context& ctx, int64_t v) {
  if (auto st = co_await Lock(ctx, lock_timeout_); !st.ok()) co_return st;
  Status st = co_await WriteVersion(ctx, v, false);
  Status unlocked = co_await Unlock();
  co_return st.ok() ? unlocked : st;
}

asio::awaitable<Status> Runner::ForceInitial(const Context& ctx, int64_t v) {
  if (auto st = co_await Lock(ctx, lock_timeout_); !st.ok()) co_return st;
  Status st;
  // Reading and writing under the same lock keeps a second starting instance from resetting a
  // version that the first has already advanced.
  auto cur = co_await ReadVersion(ctx);
  if (!cur.ok()) {
    st = cur.error();
  } else if (!*cur) {
    st = co_await WriteVersion(ctx, v, false);
  }
  Status unlocked = co_await Unlock();
  co_return st.ok() ? unlocked : st;
}

asio::awaitable<Status> Runner::MigrateTo(const Context& ctx, uint32_t v) {
  if (auto st = co_await Lock(ctx, lock_timeout_); !st.ok()) co_return st;
  Status st = co_await MigrateLocked(ctx, v);
  Status unlocked = co_await Unlock();
  co_return st.ok() ? unlocked : st;
}

Result<TemplateFile> Runner::OpenVersion(int64_t v) const {
  // The range check must precede the cast: a recorded 4294967297 would otherwise shrink to 1 and
  // find file 1.
  auto it = v >= 0 && v <= UINT32_MAX ? files_.find(static_cast<uint32_t>(v)) : files_.end();
  if (!fs_ || it == files_.end()) {
    return Errorf("no migration found for version %d: %w", v, Error("file does not exist"));
  }
  auto file = fs_->Open(dir_ + "/" + it->second);
  if (!file.ok()) return Errorf("no migration found for version %d: %w", v, file.error());
  return file;
}

// The caller must hold the lock. All checks come before the first write, so a refused call leaves
// the table as it was.
asio::awaitable<Status> Runner::MigrateLocked(const Context& ctx, uint32_t v) {
  auto cur = co_await ReadVersion(ctx);
  if (!cur.ok()) co_return cur.error();
  if (*cur && (*cur)->dirty) {
    co_return Errorf("Dirty database version %v. Fix and force version.", (*cur)->version);
  }
  if (*cur) {
    if (auto f = OpenVersion((*cur)->version); !f.ok()) co_return f.error();
  }
  if (auto f = OpenVersion(v); !f.ok()) co_return f.error();
  // -1 stands for no version, so that file 0 is applied as well.
  int64_t from = *cur ? (*cur)->version : -1;
  // Never lower a recorded version: a version at or below it is done already.
  if (from >= static_cast<int64_t>(v))
    co_return Error(std::string(kErrNoChange), ErrorKind::kNoChange);
  // The map is sorted, so files run in ascending order: from 7 to target 9 means 8, then 9. Gaps
  // in the numbering are allowed.
  for (const auto& [version, name] : files_) {
    if (static_cast<int64_t>(version) <= from) continue;
    if (version > v) break;
    auto file = OpenVersion(version);
    if (!file.ok()) co_return file.error();
    // Committed before the file runs; if the process dies midway, the mark remains and blocks
    // further migration. The file is opened first, so a rendering error leaves no mark.
    if (auto st = co_await WriteVersion(ctx, version, true); !st.ok()) co_return st;
    const std::string& text = file->Read();
    if (!IsBlank(text)) {
      auto res = co_await conn_->Exec(ctx, text);
      if (!res.ok()) {
        // A file's own BEGIN may leave its transaction open and aborted.
        if (conn_->TransactionStatus() != PQTRANS_IDLE) {
          (void)co_await conn_->Exec(Context::Background(), "ROLLBACK");
        }
        const Error& cause = res.error();
        // Without an SQLSTATE the failure didn't come from the server, so its last error would be
        // unrelated. This is read after the ROLLBACK and relies on that command leaving the stored
        // error in place.
        std::string details =
            cause.sqlstate().empty() ? cause.message() : pg::FullText(conn_->last_server_error());
        int line = cause.sqlstate().empty()
                       ? 0
                       : LineOfPosition(text, conn_->last_server_error().position);
        Error e(Format("migration failed in line %d: %s (details: %s)", line, text, details),
                cause.kind());
        // Kind and SQLSTATE are carried over so that callers can test them without parsing the
        // message.
        e.set_sqlstate(cause.sqlstate());
        co_return e;
      }
    }
    if (auto st = co_await WriteVersion(ctx, version, false); !st.ok()) co_return st;
  }
  co_return Status();
}

Status Runner::Close() {
  conn_.Release();
  return {};
}

}  // namespace nalu::migrate
