// One PostgreSQL connection, driven without blocking by Asio coroutines.
//
// `Connection` is the RAII owner of a PGconn in libpq's non-blocking mode;
// the socket is watched through an Asio descriptor that never closes it
// (libpq owns the file descriptor). Statements are unnamed: texts with
// parameters go through the extended protocol (PQsendQueryParams), so no
// prepared statement is left on the server; parameterless texts may hold
// several statements and go through the simple protocol (PQsendQuery).
// Every call takes a Context: cancelling it or passing its deadline sends
// the server a cancel request (PQcancel, through the CancelSender the
// connection was opened with) and the call returns "context canceled" or
// "context deadline exceeded".
//
// The server keeps the unnamed statement of the last Parse until the next
// one; a connection remembers its text and parameter types, and a statement
// that repeats them binds the parsed statement again (PQsendQueryPrepared
// with the empty name) instead of sending and parsing the text anew.
//
// A connection is attached to one executor at a time (its socket and timer
// live there); a pool detaches it while idle and attaches it to the
// executor of the coroutine that leases it, so it never changes thread in
// the middle of an operation.
//
// Thread-safety: one operation at a time per connection (a pool hands each
// connection to one caller); Attach/Detach only while no operation runs.
// Errors never carry the connection string's password.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/pg/cancel_sender.h"
#include "storage/pg/errors.h"
#include "storage/pg/host_list.h"
#include "storage/pg/query_result.h"
#include "util/context.h"
#include "util/result.h"

namespace nalu::pg {

namespace asio = boost::asio;

// Limits a connection works under; zero means none.
struct ConnectionLimits {
  // Opening the connection to one host, session settings included: a string
  // that lists several hosts tries the next one when a host has not
  // answered within this (host_list.h). libpq enforces its own
  // connect_timeout only when it blocks, so this is applied here.
  std::chrono::nanoseconds connect_timeout{0};
  // Set as the session's statement_timeout, so the server cancels a longer
  // statement; a server that does not answer at all is given up by the
  // connection itself a second later (the call then fails with "context
  // deadline exceeded" and the connection is broken).
  std::chrono::nanoseconds statement_timeout{0};
  // Sessions whose transactions are read-only (default_transaction_read_only),
  // for readers that must never write.
  bool read_only = false;
};

class Connection {
 public:
  // Opens a connection (PQconnectStartParams + PQconnectPoll) attached to the
  // calling coroutine's executor. `conn_string` is a URI or key=value string;
  // when it lists several hosts, they are tried in turn (host_list.h) and the
  // first that gives the session asked for is kept. A host that has not
  // answered within `limits.connect_timeout` fails with "could not connect to
  // the database within <timeout>" and the next host is tried; when every
  // host failed, the error names each host's failure ("; " between them).
  // Cancel requests go through `cancels`, which must outlive the connection.
  static asio::awaitable<Result<std::unique_ptr<Connection>>> Connect(std::string conn_string,
                                                                      const Context& ctx,
                                                                      CancelSender& cancels,
                                                                      ConnectionLimits limits = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection (PQfinish).
  ~Connection();

  // Runs a parameterless text of one or more statements (PQsendQuery, simple
  // protocol). Returns the last statement's result, or the first error.
  asio::awaitable<Result<QueryResult>> Exec(const Context& ctx, std::string_view sql);

  // Runs one statement with parameters as an unnamed statement
  // (PQsendQueryParams); returns its whole result.
  asio::awaitable<Result<QueryResult>> Query(const Context& ctx, std::string_view sql,
                                             const Params& params = {});

  // Runs one statement and hands its rows to `on_row` one at a time as they
  // arrive (PQsetSingleRowMode). An error from `on_row`, or the context
  // ending between rows, stops the statement and is returned unchanged; the
  // connection is then broken (the pool opens another), since the rest of
  // the result cannot be skipped at a bounded cost.
  asio::awaitable<Status> QueryEach(const Context& ctx, std::string_view sql, const Params& params,
                                    const std::function<Status(const Row&)>& on_row);

  // As QueryEach with a callback that may wait (write to a client, say);
  // the server's further rows queue up meanwhile.
  using AsyncRowFn = std::function<asio::awaitable<Status>(const Row&)>;
  asio::awaitable<Status> QueryStream(const Context& ctx, std::string_view sql,
                                      const Params& params, const AsyncRowFn& on_row);

  // Runs one parameterless `COPY ... TO STDOUT` statement (simple protocol)
  // and hands its data to `on_data` one CopyData message at a time as it
  // arrives (PQgetCopyData), without a result per row. Stopping, the
  // context and the statement limit work as in QueryStream: an error from
  // `on_data`, or the context ending between messages, stops the statement
  // and breaks the connection.
  using AsyncDataFn = std::function<asio::awaitable<Status>(std::string_view)>;
  asio::awaitable<Status> CopyOut(const Context& ctx, std::string_view sql,
                                  const AsyncDataFn& on_data);

  // Moves the socket and timer to `ex` (no-op when attached there already).
  void Attach(asio::any_io_executor ex);
  // Leaves the executor: the socket is deregistered but stays open.
  void Detach();
  bool attached() const { return timer_.has_value(); }
  // For an idle, detached connection: false when the server has sent
  // something or closed the socket meanwhile (a restart, a terminated
  // backend), so the connection should be dropped. One poll(2), no waiting.
  bool StillUsable();

  // Statements that reused the unnamed statement parsed before (for tests
  // and benchmarks).
  uint64_t reused_statements() const { return reused_statements_; }

  // True when the connection can no longer be used (PQstatus is not OK, an
  // operation was abandoned half-way, or the server answered with a code
  // that ends the session: EndsSession, such as 25006 from a standby).
  bool IsBroken() const;
  // Idle, in a transaction, or in a failed transaction (PQtransactionStatus).
  PGTransactionStatusType TransactionStatus() const;
  // The database name of the connection (PQdb).
  std::string DatabaseName() const;
  // The full report of the last error the server sent on this connection.
  const ServerError& last_server_error() const { return last_server_error_; }
  PGconn* native() const { return conn_; }

 private:
  struct OpState;
  enum class WaitFor { kRead, kWrite };

  Connection(asio::any_io_executor ex, PGconn* conn, std::string conn_string,
             CancelSender& cancels);

  // Opens a connection to the host of `attempt` under `ctx`, its time-out
  // applied, and sets up the session for `limits`.
  static asio::awaitable<Result<std::unique_ptr<Connection>>> ConnectOne(
      const std::string& conn_string, const ConnAttempt& attempt, const Context& ctx,
      CancelSender& cancels, const ConnectionLimits& limits);
  // Opens the connection of `attempt` under `ctx` (no limits applied yet);
  // `conn_string` is kept for scrubbing messages.
  static asio::awaitable<Result<std::unique_ptr<Connection>>> Open(const std::string& conn_string,
                                                                   const ConnAttempt& attempt,
                                                                   const Context& ctx,
                                                                   CancelSender& cancels);
  // A new operation's cancellation state; its report of a cancel request
  // arrives on the calling coroutine's executor.
  asio::awaitable<std::shared_ptr<OpState>> NewOp();
  // The caller's context bounded by the statement limit.
  Context StatementContext(const Context& ctx) const;
  // A time-out of the statement limit (not of the caller's `ctx`) as the
  // error it is: "the database did not answer within <limit>".
  Result<QueryResult> Unanswered(Result<QueryResult> r, const Context& ctx) const;

  // Error from PQerrorMessage, kConnection, with secrets scrubbed.
  Error ConnError(std::string_view fallback = "connection lost") const;
  // Watches libpq's current socket: a new duplicate of it when libpq's
  // socket changed since the last call, none when it has none.
  void SyncSocket();
  // Stops watching: closes the duplicate (never libpq's own descriptor).
  void ForgetSocket();
  // Waits for the socket; checks the context at its deadline and at least
  // once a second. `op` is null while connecting (no cancel request then).
  asio::awaitable<Status> Wait(WaitFor what, const Context& ctx, OpState* op);
  asio::awaitable<Status> Send(const Context& ctx, OpState* op);
  // The next result (PQgetResult) once it is complete; nullptr at the end.
  asio::awaitable<Result<PGresult*>> NextResult(const Context& ctx, OpState* op);
  // A server error, or the context's error when the server cancelled on our
  // request.
  Error Translate(const PGresult* res, const Context& ctx);
  Status Begin(const Context& ctx) const;
  // Sends one statement and reads its results; rows go to `on_row` when set.
  asio::awaitable<Result<QueryResult>> Run(const Context& ctx, std::string_view sql,
                                           const Params& params, const AsyncRowFn* on_row);
  // Exec and Run under the statement limit's context, with `op` the
  // operation's cancellation state.
  asio::awaitable<Result<QueryResult>> ExecIn(const Context& ctx, std::string_view sql,
                                              std::shared_ptr<OpState> op);
  asio::awaitable<Result<QueryResult>> RunIn(const Context& ctx, std::string_view sql,
                                             const Params& params, const AsyncRowFn* on_row,
                                             std::shared_ptr<OpState> op);
  // CopyOut under the statement limit's context, with `op` the operation's
  // cancellation state.
  asio::awaitable<Status> CopyOutIn(const Context& ctx, std::string_view sql,
                                    const AsyncDataFn& on_data, std::shared_ptr<OpState> op);
  // Ends a stream whose reader stopped: sends a cancel request, gives the
  // connection up and returns `why`.
  Error StopStream(OpState& op, Error why);
  // After an operation that sent a cancel request: waits until the sender
  // reports that the server has taken it (so it cannot cancel the next
  // statement), at most the cancel grace; past that, or when the request
  // was dropped, the connection is broken.
  asio::awaitable<void> AwaitCancelTaken(const OpState& op);

  PGconn* conn_;
  std::string conn_string_;  // for scrubbing messages only
  // A duplicate of libpq's socket, which Asio owns and closes. libpq
  // closes its own descriptor when it likes (a lost connection, the next
  // host of a list), and its number is soon another thread's socket: had
  // Asio watched that number, its deregistration would reach whatever
  // descriptor holds the number by then.
  std::optional<asio::posix::stream_descriptor> socket_;
  int socket_fd_ = -1;                       // libpq's descriptor that socket_ duplicates
  std::optional<asio::steady_timer> timer_;  // set while attached
  std::shared_ptr<PGcancel> cancel_;
  CancelSender* cancels_;  // outlives the connection
  bool broken_ = false;
  ServerError last_server_error_;
  // The unnamed statement the server holds, when it is known to be intact.
  bool unnamed_valid_ = false;
  std::string unnamed_text_;
  std::vector<Oid> unnamed_types_;
  uint64_t reused_statements_ = 0;
  std::chrono::nanoseconds statement_timeout_{0};
};

}  // namespace nalu::pg
