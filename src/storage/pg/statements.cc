/*
 * Runs SQL on connections leased from a pool and turns the outcome into results, row callbacks or
 * errors. ReadCount builds on RunOnce and ReadRows on StreamRows; each holds its lease in a local
 * while the statement runs. The streaming functions track whether a row arrived and whether the
 * callback failed, because that decides how the error is worded. A Tx instead keeps one lease from
 * Begin until FinalizePgxTx, since a transaction lives in a single server session.
 */
#include "storage/pg/statements.h"

#include <utility>

#include "storage/pg/values.h"
#include "util/format.h"

namespace nalu::pg {

Error Wrapped(std::string_view context, const Error& e) {
  return context.empty() ? e : e.Wrap(context);
}

Error NoRows() { return Error("no rows in result set", ErrorKind::kNoRows); }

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
  // An empty string is not valid JSON, so sending it as jsonb text would make the statement fail.
  return raw.empty() ? p.Null(oid::kJsonb) : p.Text(raw, oid::kJsonb);
}

asio::awaitable<Result<QueryResult>> RunOnce(Pool& pool, const Context& ctx, std::string_view sql,
                                             const Params& params) {
  auto lease = co_await pool.Acquire(ctx);
  if (!lease.ok()) co_return lease.error();
  co_return co_await (*lease)->Query(ctx, sql, params);
}

asio::awaitable<Status> StreamRows(Pool& pool, const Context& ctx, std::string_view sql,
                                   const Params& params, std::string_view query_text,
                                   std::string_view rows_text, const Connection::AsyncRowFn& on_row,
                                   Pool::Use use) {
  auto lease = co_await pool.Acquire(ctx, use);
  if (!lease.ok()) co_return Wrapped(query_text, lease.error());
  bool any_row = false;
  // Keeps the callback's own error apart from those of the connection or server, so that it can be
  // returned below without a prefix.
  std::optional<Error> row_error;
  // The closure is a named local because its coroutine reaches the captures through it; it has to
  // outlive every call QueryStream makes.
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

asio::awaitable<Status> StreamCopyRows(Pool& pool, const Context& ctx, std::string_view sql,
                                       std::span<const std::string_view> columns,
                                       std::string_view query_text, std::string_view rows_text,
                                       const CopyRowFn& on_row, Pool::Use use) {
  auto lease = co_await pool.Acquire(ctx, use);
  if (!lease.ok()) co_return Wrapped(query_text, lease.error());
  CopyBinaryReader reader(columns);
  CopyRow row;
  bool any_row = false;
  std::optional<Error> row_error;
  Connection::AsyncDataFn on_data = [&](std::string_view data) -> asio::awaitable<Status> {
    reader.Feed(data);
    // A chunk may complete several rows or none, so rows are drained until the reader has no more;
    // what is left over waits in the reader for the next chunk. The one CopyRow is reused, so
    // on_row must not keep a reference to it.
    while (true) {
      auto next = reader.Next(row);
      if (!next.ok()) co_return next.error();
      if (!*next) co_return Status();
      any_row = true;
      Status st = co_await on_row(row);
      if (!st.ok()) {
        row_error = st.error();
        co_return st;
      }
    }
  };
  Status st = co_await (*lease)->CopyOut(ctx, sql, on_data);
  // A COPY that ends without an error does not prove that the data was whole, so the reader must
  // also have seen the end and hold nothing unread. This error takes the same prefix choice as the
  // others.
  if (st.ok() && !(reader.ended() && reader.idle())) {
    st = Error("malformed binary COPY data: cut short");
  }
  if (st.ok()) co_return st;
  if (row_error) co_return *row_error;
  co_return Wrapped(any_row ? rows_text : query_text, st.error());
}

asio::awaitable<Status> ReadRows(Pool& pool, const Context& ctx, std::string_view sql,
                                 const Params& params, std::string_view query_text,
                                 std::string_view rows_text,
                                 const std::function<Status(const Row&)>& on_row) {
  // Wraps the plain callback as a coroutine. StreamRows takes it by reference, so it lives in this
  // frame until the stream is done.
  Connection::AsyncRowFn fn = [&](const Row& row) -> asio::awaitable<Status> {
    co_return on_row(row);
  };
  co_return co_await StreamRows(pool, ctx, sql, params, query_text, rows_text, fn);
}

asio::awaitable<Result<uint64_t>> ReadCount(Pool& pool, const Context& ctx, std::string_view sql) {
  auto res = co_await RunOnce(pool, ctx, sql, {});
  if (!res.ok()) co_return res.error();
  // No row is an error, not a count of 0; a NULL in the row fails in Uint64.
  if (res->rows() == 0) co_return NoRows();
  co_return res->row(0).Uint64(0);
}

// ---- row scanning ----

template <typename T, typename ReadFn>
RowScanner& RowScanner::Take(T& out, ReadFn read) {
  // Once a column has failed, read is not even called. The failing column's own target is left
  // alone as well, so out changes only on success.
  if (error_) return *this;
  auto v = read();
  if (!v.ok()) {
    error_ = v.error();
  } else {
    out = std::move(*v);
  }
  return *this;
}

RowScanner& RowScanner::String(int col, std::string& out) {
  return Take(out, [&] { return row_.String(col); });
}

RowScanner& RowScanner::Int64(int col, int64_t& out) {
  return Take(out, [&] { return row_.Int64(col); });
}

RowScanner& RowScanner::Uint64(int col, uint64_t& out) {
  return Take(out, [&] { return row_.Uint64(col); });
}

RowScanner& RowScanner::Bool(int col, bool& out) {
  return Take(out, [&] { return row_.Bool(col); });
}

RowScanner& RowScanner::Time(int col, nalu::Time& out) {
  return Take(out, [&] { return ReadTime(row_, col); });
}

RowScanner& RowScanner::Read(const std::function<Status()>& read) {
  if (error_) return *this;
  // The callback stores its results itself, so anything it wrote before failing stays written.
  if (Status st = read(); !st.ok()) error_ = st.error();
  return *this;
}

// ---- transactions ----

asio::awaitable<Result<Tx>> Tx::Begin(Pool& pool, const Context& ctx, std::string_view begin) {
  auto lease = co_await pool.Acquire(ctx);
  if (!lease.ok()) co_return lease.error();
  auto res = co_await (*lease)->Query(ctx, begin);
  if (!res.ok()) co_return res.error();
  // Only a transaction that has started gets the lease; on the failure paths above it stays local
  // and ends with this coroutine.
  co_return Tx(std::move(*lease));
}

// Takes the lease away from tx on every path, so conn() must not be used afterwards and a Tx is
// finalized once.
asio::awaitable<Status> FinalizePgxTx(const Context& ctx, Tx& tx, Status work) {
  if (!work.ok()) {
    auto rb = co_await tx.lease_->Query(ctx, "ROLLBACK");
    tx.lease_.Release();  // a connection still inside the transaction is dropped
    if (!rb.ok()) {
      // Keeps the kind of the work's error, so callers that branch on it still see the original
      // cause when the rollback fails too.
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

}  // namespace nalu::pg
