// The statement helpers every operation of pg::LicenseDB is written with:
// one statement on a connection leased for it alone (RunOnce), its rows
// handed over one at a time (StreamRows, ReadRows, and StreamCopyRows for
// COPY's binary rows), a transaction with one
// way out (Tx, FinalizePgxTx), a row's columns read in order with the first
// error kept (RowScanner), and the typed parameters the tables use.
//
// Thread-safety: the functions are safe to call from any coroutine; a Tx
// and a RowScanner belong to the one coroutine that made them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/pg/copy_binary.h"
#include "storage/pg/pool.h"
#include "storage/pg/query_result.h"
#include "util/context.h"
#include "util/result.h"
#include "util/time.h"

// A time column selected as exact microseconds since 1970 (see values.h).
#define NALU_PG_MICROS(col) "(extract(epoch from " col ") * 1000000)::int8"

namespace nalu::pg {

// `e` prefixed with `context`; an empty context leaves it unchanged.
Error Wrapped(std::string_view context, const Error& e);

// The error of a statement that returned no row where one was due.
Error NoRows();

// PostgreSQL text cannot hold a NUL byte (libpq would cut the parameter
// short at it): refuses such input with the server's own wording.
Status CheckText(std::string_view s);

// Typed parameters of the tables' columns; an empty jsonb text is NULL.
Params& Varchar(Params& p, std::string_view s);
Params& Timestamptz(Params& p, const Time& t);
Params& Jsonb(Params& p, std::string_view raw);

// Runs one statement on a connection leased for it alone and returns its
// whole result; fails with the lease's or the statement's error.
asio::awaitable<Result<QueryResult>> RunOnce(Pool& pool, const Context& ctx, std::string_view sql,
                                             const Params& params);

// Streams the rows of one statement to `on_row` on a connection leased for
// it alone (`use` says whether rows wait for a client). An error of
// `on_row` comes back as it is; other errors are prefixed with
// `query_text` before the first row and `rows_text` after it.
asio::awaitable<Status> StreamRows(Pool& pool, const Context& ctx, std::string_view sql,
                                   const Params& params, std::string_view query_text,
                                   std::string_view rows_text, const Connection::AsyncRowFn& on_row,
                                   Pool::Use use = Pool::Use::kShort);

// StreamRows for a `COPY (query) TO STDOUT (FORMAT binary)` statement `sql`
// (parameterless: COPY takes none), its rows read as they arrive
// (copy_binary.h) and handed to `on_row`; `columns` names the fields in
// error messages. Errors as StreamRows; data that is not the binary format,
// or stops short of its trailer, is an error of the rows.
using CopyRowFn = std::function<asio::awaitable<Status>(const CopyRow&)>;
asio::awaitable<Status> StreamCopyRows(Pool& pool, const Context& ctx, std::string_view sql,
                                       std::span<const std::string_view> columns,
                                       std::string_view query_text, std::string_view rows_text,
                                       const CopyRowFn& on_row, Pool::Use use);

// StreamRows for per-row work that does not wait.
asio::awaitable<Status> ReadRows(Pool& pool, const Context& ctx, std::string_view sql,
                                 const Params& params, std::string_view query_text,
                                 std::string_view rows_text,
                                 const std::function<Status(const Row&)>& on_row);

// The one count of a parameterless statement returning one value; no row is
// NoRows().
asio::awaitable<Result<uint64_t>> ReadCount(Pool& pool, const Context& ctx, std::string_view sql);

// Reads a row's columns in order into the caller's variables. After the
// first column that cannot be read, later reads leave their targets alone,
// and status() returns that first error:
//
//   RowScanner scan(row);
//   scan.String(0, r.Name).Int64(1, r.Count);
//   if (!scan.ok()) return scan.status();
class RowScanner {
 public:
  explicit RowScanner(const Row& row) : row_(row) {}

  // Each reads column `col` as Row's method of the same name does (NULL is
  // an error); Time reads a column selected with NALU_PG_MICROS.
  RowScanner& String(int col, std::string& out);
  RowScanner& Int64(int col, int64_t& out);
  RowScanner& Uint64(int col, uint64_t& out);
  RowScanner& Bool(int col, bool& out);
  RowScanner& Time(int col, nalu::Time& out);
  // Runs `read` unless a column failed before; its error counts as the
  // column's.
  RowScanner& Read(const std::function<Status()>& read);

  bool ok() const { return !error_; }
  // The first column's error, or OK.
  Status status() const { return error_ ? Status(*error_) : Status(); }

 private:
  template <typename T, typename ReadFn>
  RowScanner& Take(T& out, ReadFn read);

  Row row_;  // a small handle on the result
  std::optional<Error> error_;
};

// A transaction on one leased connection. Ended only by FinalizePgxTx.
class Tx {
 public:
  // Starts a transaction on a connection from `pool` with `begin`: the
  // server's default settings unless it names others ("BEGIN ISOLATION
  // LEVEL READ COMMITTED").
  static asio::awaitable<Result<Tx>> Begin(Pool& pool, const Context& ctx,
                                           std::string_view begin = "BEGIN");

  Connection& conn() { return *lease_; }

 private:
  friend asio::awaitable<Status> FinalizePgxTx(const Context& ctx, Tx& tx, Status work);
  explicit Tx(Pool::Lease lease) : lease_(std::move(lease)) {}
  Pool::Lease lease_;
};

// Ends `tx` by the outcome of the work done in it: on an error, rolls back
// and returns the error ("failed to rollback tx: %v: %v" when the rollback
// fails too); otherwise commits ("failed to commit tx: %v" on failure).
// The connection goes back to the pool either way.
asio::awaitable<Status> FinalizePgxTx(const Context& ctx, Tx& tx, Status work);

}  // namespace nalu::pg
