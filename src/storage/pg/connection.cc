#include "storage/pg/connection.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "storage/pg/errors.h"
#include "util/format.h"
#include "util/mutex.h"

namespace nalu::pg {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::seconds(1);
// How long a cancelled statement may take to end before the connection is
// given up.
constexpr auto kCancelGrace = std::chrono::seconds(5);
// With a statement limit, how much longer than the server's own
// statement_timeout the connection waits before it sends a cancel request
// itself (the server did not cancel: it is hung or unreachable).
constexpr auto kStatementGrace = std::chrono::seconds(1);

}  // namespace

namespace {

// The way back from the cancel sender to the operation that sent a request.
// The operation closes it when it stops listening; the channel, which needs
// the operation's io_context, goes away then, so a report that comes later
// (from the sender's thread) touches nothing of the operation's.
class CancelReport {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

  explicit CancelReport(asio::any_io_executor ex) : channel_(std::in_place, std::move(ex), 1) {}

  // On the sender's thread: `taken` true once the server has taken the
  // request, false when it was dropped.
  void Deliver(bool taken) {
    MutexLock lock(mu_);
    if (channel_) channel_->try_send(boost::system::error_code(), taken);
  }
  // The report, or false when the grace passes first (nothing is due on a
  // closed report).
  asio::awaitable<bool> Receive(std::chrono::steady_clock::duration grace) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    // Only the operation's own coroutine resets the channel, so it stays
    // valid while that coroutine waits on it.
    auto r = co_await (channel_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return false;
    auto [ec, taken] = std::get<0>(r);
    co_return !ec && taken;
  }
  void Close() {
    MutexLock lock(mu_);
    channel_.reset();
  }

 private:
  Mutex mu_;
  // Sent to and reset under mu_; received from without it.
  std::optional<Channel> channel_;
};

}  // namespace

// Cancellation state of one operation; shared with the context's callback,
// which may run on another thread.
struct Connection::OpState {
  explicit OpState(asio::any_io_executor ex)
      : report(std::make_shared<CancelReport>(std::move(ex))) {}
  ~OpState() { report->Close(); }

  std::shared_ptr<PGcancel> cancel;
  CancelSender* cancels = nullptr;
  std::atomic<bool> cancel_sent{false};
  std::shared_ptr<CancelReport> report;
  std::optional<Clock::time_point> sent_seen;

  // PQcancel blocks until the server has taken the request, which a hung
  // server never does; so the sender's thread sends it, never the caller's
  // (a worker, or whoever cancels the context). A request that fails or
  // never ends leaves the grace timer of Wait to give up.
  void SendCancel() {
    if (cancel_sent.exchange(true) || !cancel) return;
    auto done = [r = report](bool taken) { r->Deliver(taken); };
    if (!cancels->Send(cancel, done)) done(false);
  }
};

Connection::Connection(asio::any_io_executor ex, PGconn* conn, std::string conn_string,
                       CancelSender& cancels)
    : conn_(conn), conn_string_(std::move(conn_string)), cancels_(&cancels) {
  timer_.emplace(std::move(ex));
}

Connection::~Connection() {
  Detach();
  PQfinish(conn_);
}

void Connection::Attach(asio::any_io_executor ex) {
  if (timer_ && timer_->get_executor() == ex) return;
  Detach();
  timer_.emplace(std::move(ex));
  SyncSocket();
}

void Connection::Detach() {
  ForgetSocket();
  timer_.reset();
}

bool Connection::StillUsable() {
  if (IsBroken()) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (p.fd < 0) return false;
  int n = ::poll(&p, 1, 0);
  // Nothing is due on an idle connection: anything readable is a shutdown
  // notice or the end of the stream.
  if (n != 0) {
    broken_ = true;
    return false;
  }
  return true;
}

Error Connection::ConnError(std::string_view fallback) const {
  std::string msg = LibpqMessage(PQerrorMessage(conn_));
  if (msg.empty()) msg = fallback;
  return Error(ScrubSecrets(msg, conn_string_), ErrorKind::kConnection);
}

void Connection::SyncSocket() {
  const int fd = PQsocket(conn_);
  if (socket_ && socket_fd_ == fd) return;
  ForgetSocket();
  if (fd < 0 || !timer_) return;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;  // callers find no socket to wait on: the connection fails
  socket_.emplace(timer_->get_executor(), dup);
  socket_fd_ = fd;
}

void Connection::ForgetSocket() {
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
  }
  socket_fd_ = -1;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::Connect(std::string conn_string,
                                                                         const Context& ctx,
                                                                         CancelSender& cancels,
                                                                         ConnectionLimits limits) {
  auto attempts = ConnAttempts(conn_string);
  if (!attempts.ok()) {
    co_return Error(ScrubSecrets(attempts.error().message(), conn_string), ErrorKind::kConnection);
  }
  if (attempts->size() == 1) {
    co_return co_await ConnectOne(conn_string, attempts->front(), ctx, cancels, limits);
  }
  std::string failures;
  for (const ConnAttempt& attempt : *attempts) {
    auto conn = co_await ConnectOne(conn_string, attempt, ctx, cancels, limits);
    if (conn.ok() || ctx.Done()) co_return conn;
    if (!failures.empty()) failures += "; ";
    const std::string& msg = conn.error().message();
    // libpq names the host in its own messages; a time-out of ours does not.
    if (msg.find("connection to server") == std::string::npos) failures += attempt.where + ": ";
    failures += msg;
  }
  co_return Error(failures, ErrorKind::kConnection);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::ConnectOne(
    const std::string& conn_string, const ConnAttempt& attempt, const Context& ctx,
    CancelSender& cancels, const ConnectionLimits& limits) {
  using std::chrono::nanoseconds;
  const bool limited = limits.connect_timeout > nanoseconds(0);
  const Context connect_ctx = limited ? ctx.WithTimeout(limits.connect_timeout) : ctx;
  auto conn = co_await Open(conn_string, attempt, connect_ctx, cancels);
  std::string session;
  if (limits.statement_timeout > nanoseconds(0)) {
    // Whole milliseconds, at least one (0 would switch the limit off).
    auto ms = std::max<int64_t>(
        1, std::chrono::ceil<std::chrono::milliseconds>(limits.statement_timeout).count());
    session += Format("SET statement_timeout = %v;", ms);
  }
  if (limits.read_only) session += "SET default_transaction_read_only = on;";
  if (conn.ok() && !session.empty()) {
    auto set = co_await (*conn)->Exec(connect_ctx, session);
    if (!set.ok()) {
      conn = set.error();
    } else {
      (*conn)->statement_timeout_ = limits.statement_timeout;
    }
  }
  if (!conn.ok() && limited && conn.error().Is(ErrorKind::kTimedOut) && !ctx.Done()) {
    co_return Error(Format("could not connect to the database within %v",
                           FormatDuration(limits.connect_timeout)),
                    ErrorKind::kConnection);
  }
  co_return conn;
}

Context Connection::StatementContext(const Context& ctx) const {
  if (statement_timeout_ <= std::chrono::nanoseconds(0)) return ctx;
  return ctx.WithTimeout(statement_timeout_ + kStatementGrace);
}

Result<QueryResult> Connection::Unanswered(Result<QueryResult> r, const Context& ctx) const {
  if (r.ok() || !r.error().Is(ErrorKind::kTimedOut) || ctx.Done() ||
      statement_timeout_ <= std::chrono::nanoseconds(0))
    return r;
  return Error(Format("the database did not answer within %v",
                      FormatDuration(statement_timeout_ + kStatementGrace)),
               ErrorKind::kConnection);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(
    const std::string& conn_string, const ConnAttempt& attempt, const Context& ctx,
    CancelSender& cancels) {
  if (auto st = ctx.Err(); !st.ok()) co_return st.error();
  auto ex = co_await asio::this_coro::executor;
  std::vector<const char*> keywords, values;
  for (const auto& [k, v] : attempt.settings) {
    keywords.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (!raw) co_return Error("out of memory allocating a connection", ErrorKind::kConnection);
  std::unique_ptr<Connection> conn(new Connection(ex, raw, conn_string, cancels));
  // Notices ("already exists, skipping") are not errors; they are dropped.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) co_return conn->ConnError("cannot connect");
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) co_return conn->ConnError("cannot connect");
    // Moving on to the next host of a multi-host string, libpq closes its
    // socket and opens another, which usually gets the same number: the
    // duplicate is made anew every round.
    conn->ForgetSocket();
    conn->SyncSocket();
    if (!conn->socket_) co_return conn->ConnError("cannot connect");
    auto st = co_await conn->Wait(poll == PGRES_POLLING_READING ? WaitFor::kRead : WaitFor::kWrite,
                                  ctx, nullptr);
    if (!st.ok()) co_return st.error();
    poll = PQconnectPoll(raw);
  }
  conn->ForgetSocket();
  conn->SyncSocket();
  if (PQsetnonblocking(raw, 1) != 0) co_return conn->ConnError("cannot enter non-blocking mode");
  conn->cancel_ = std::shared_ptr<PGcancel>(PQgetCancel(raw), [](PGcancel* c) {
    if (c) PQfreeCancel(c);
  });
  co_return conn;
}

asio::awaitable<Status> Connection::Wait(WaitFor what, const Context& ctx, OpState* op) {
  using namespace asio::experimental::awaitable_operators;
  auto type = what == WaitFor::kRead ? asio::posix::stream_descriptor::wait_read
                                     : asio::posix::stream_descriptor::wait_write;
  while (true) {
    auto now = Clock::now();
    auto wake = now + kPollInterval;
    if (op && op->sent_seen) {
      // The deadline has passed already: waking at it again would spin.
      wake = std::min(wake, *op->sent_seen + kCancelGrace);
    } else if (auto dl = ctx.deadline(); dl && *dl < wake) {
      wake = *dl;
    }
    timer_->expires_at(wake);
    auto r = co_await (socket_->async_wait(type, asio::as_tuple(asio::use_awaitable)) ||
                       timer_->async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      auto [ec] = std::get<0>(r);
      if (ec) {
        broken_ = true;
        co_return Error(Format("waiting for the database socket: %s", ec.message()),
                        ErrorKind::kConnection);
      }
      co_return Status();
    }
    if (!ctx.Done()) continue;
    if (!op) co_return ctx.Err();  // connecting: nothing to cancel on the server
    now = Clock::now();
    if (!op->cancel_sent) op->SendCancel();
    if (!op->sent_seen) {
      op->sent_seen = now;
      continue;
    }
    if (now - *op->sent_seen >= kCancelGrace) {
      broken_ = true;  // the server did not answer the cancel request
      co_return ctx.Err();
    }
  }
}

Status Connection::Begin(const Context& ctx) const {
  if (auto st = ctx.Err(); !st.ok()) return st;
  if (IsBroken()) return Error("conn closed", ErrorKind::kConnection);
  // A programming error: a pool attaches every connection it hands out.
  if (!timer_ || !socket_) std::abort();
  return {};
}

asio::awaitable<Status> Connection::Send(const Context& ctx, OpState* op) {
  while (true) {
    int r = PQflush(conn_);
    if (r == 0) co_return Status();
    if (r < 0) {
      broken_ = true;
      co_return ConnError();
    }
    auto st = co_await Wait(WaitFor::kWrite, ctx, op);
    if (!st.ok()) {
      broken_ = true;  // half a message may be on the wire
      co_return st;
    }
    if (!PQconsumeInput(conn_)) {
      broken_ = true;
      co_return ConnError();
    }
  }
}

asio::awaitable<Result<PGresult*>> Connection::NextResult(const Context& ctx, OpState* op) {
  while (PQisBusy(conn_)) {
    auto st = co_await Wait(WaitFor::kRead, ctx, op);
    if (!st.ok()) {
      broken_ = true;  // results are still pending on the connection
      co_return st.error();
    }
    if (!PQconsumeInput(conn_)) {
      broken_ = true;
      co_return ConnError();
    }
  }
  co_return PQgetResult(conn_);
}

Error Connection::Translate(const PGresult* res, const Context& ctx) {
  ServerError se = ServerErrorFromResult(res);
  if (se.sqlstate.empty() && PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    return Error(ScrubSecrets(se.primary, conn_string_), ErrorKind::kConnection);
  }
  last_server_error_ = se;
  // A read-only or ending server: the pool must not hand this session out
  // again, so that the next one is opened on whichever server is writable.
  if (EndsSession(se.sqlstate)) broken_ = true;
  if (se.sqlstate == "57014" && ctx.Done()) return ctx.Err().error();
  return ToError(se);
}

namespace {

bool IsErrorStatus(ExecStatusType s) {
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR;
}

}  // namespace

asio::awaitable<std::shared_ptr<Connection::OpState>> Connection::NewOp() {
  auto op = std::make_shared<OpState>(co_await asio::this_coro::executor);
  op->cancel = cancel_;
  op->cancels = cancels_;
  co_return op;
}

asio::awaitable<void> Connection::AwaitCancelTaken(const OpState& op) {
  if (!op.cancel_sent || broken_) co_return;
  // A cancel request that arrives late would hit the next statement on this
  // connection: wait until the server has taken it, or give the connection up.
  // (Awaited apart from the condition: g++ 12 miscompiles a co_await
  // inside an if's condition here.)
  const bool taken = co_await op.report->Receive(kCancelGrace);
  if (!taken) broken_ = true;
}

asio::awaitable<Result<QueryResult>> Connection::Exec(const Context& ctx, std::string_view sql) {
  const Context limited = StatementContext(ctx);
  auto op = co_await NewOp();
  auto result = co_await ExecIn(limited, sql, op);
  co_await AwaitCancelTaken(*op);
  co_return Unanswered(std::move(result), ctx);
}

asio::awaitable<Result<QueryResult>> Connection::ExecIn(const Context& ctx, std::string_view sql,
                                                        std::shared_ptr<OpState> op) {
  if (auto st = Begin(ctx); !st.ok()) co_return st.error();
  auto reg = ctx.OnCancel([op] { op->SendCancel(); });
  std::string text(sql);
  unnamed_valid_ = false;  // a simple query drops the unnamed statement
  if (!PQsendQuery(conn_, text.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    co_return ConnError("cannot send the statement");
  }
  if (auto st = co_await Send(ctx, op.get()); !st.ok()) co_return st.error();
  QueryResult last;
  std::optional<Error> first_error;
  while (true) {
    auto next = co_await NextResult(ctx, op.get());
    if (!next.ok()) co_return next.error();
    if (*next == nullptr) break;
    QueryResult res(*next);
    if (IsErrorStatus(PQresultStatus(res.native()))) {
      if (!first_error) first_error = Translate(res.native(), ctx);
    } else {
      last = std::move(res);
    }
  }
  if (first_error) co_return *first_error;
  co_return last;
}

asio::awaitable<Result<QueryResult>> Connection::Query(const Context& ctx, std::string_view sql,
                                                       const Params& params) {
  co_return co_await Run(ctx, sql, params, nullptr);
}

asio::awaitable<Status> Connection::QueryEach(const Context& ctx, std::string_view sql,
                                              const Params& params,
                                              const std::function<Status(const Row&)>& on_row) {
  AsyncRowFn fn = [&on_row](const Row& row) -> asio::awaitable<Status> { co_return on_row(row); };
  auto res = co_await Run(ctx, sql, params, &fn);
  if (!res.ok()) co_return res.error();
  co_return Status();
}

asio::awaitable<Status> Connection::QueryStream(const Context& ctx, std::string_view sql,
                                                const Params& params, const AsyncRowFn& on_row) {
  auto res = co_await Run(ctx, sql, params, &on_row);
  if (!res.ok()) co_return res.error();
  co_return Status();
}

asio::awaitable<Result<QueryResult>> Connection::Run(const Context& ctx, std::string_view sql,
                                                     const Params& params,
                                                     const AsyncRowFn* on_row) {
  const Context limited = StatementContext(ctx);
  auto op = co_await NewOp();
  auto result = co_await RunIn(limited, sql, params, on_row, op);
  co_await AwaitCancelTaken(*op);
  co_return Unanswered(std::move(result), ctx);
}

asio::awaitable<Result<QueryResult>> Connection::RunIn(const Context& ctx, std::string_view sql,
                                                       const Params& params,
                                                       const AsyncRowFn* on_row,
                                                       std::shared_ptr<OpState> op) {
  if (auto st = Begin(ctx); !st.ok()) co_return st.error();
  auto reg = ctx.OnCancel([op] { op->SendCancel(); });
  std::vector<const char*> values = params.values();
  const Oid* types = params.types();
  bool reuse =
      unnamed_valid_ && unnamed_text_ == sql &&
      std::equal(unnamed_types_.begin(), unnamed_types_.end(), types, types + params.size()) &&
      unnamed_types_.size() == static_cast<size_t>(params.size());
  unnamed_valid_ = false;  // until this statement has run cleanly
  int sent;
  if (reuse) {
    ++reused_statements_;
    sent = PQsendQueryPrepared(conn_, "", params.size(), values.data(), nullptr, nullptr, 0);
  } else {
    unnamed_text_.assign(sql);
    unnamed_types_.assign(types, types + params.size());
    sent = PQsendQueryParams(conn_, unnamed_text_.c_str(), params.size(), types, values.data(),
                             nullptr, nullptr, 0);
  }
  if (!sent) {
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    co_return ConnError("cannot send the statement");
  }
  if (on_row && !PQsetSingleRowMode(conn_)) {
    broken_ = true;  // cannot happen right after a successful send
    co_return Error("cannot enter single-row mode", ErrorKind::kConnection);
  }
  if (auto st = co_await Send(ctx, op.get()); !st.ok()) co_return st.error();
  QueryResult last;
  std::optional<Error> first_error;
  while (true) {
    auto next = co_await NextResult(ctx, op.get());
    if (!next.ok()) co_return next.error();
    if (*next == nullptr) break;
    QueryResult res(*next);
    ExecStatusType status = PQresultStatus(res.native());
    if (IsErrorStatus(status)) {
      if (!first_error) first_error = Translate(res.native(), ctx);
    } else if (status == PGRES_SINGLE_TUPLE) {
      // Rows may already sit in libpq's buffer, so no wait would notice a
      // context that ended meanwhile (say, during a slow callback).
      std::optional<Error> row_error;
      if (ctx.Done()) {
        row_error = ctx.Err().error();
      } else if (Status st = co_await (*on_row)(res.row(0)); !st.ok()) {
        row_error = st.error();
      }
      if (row_error) {
        co_return StopStream(*op, std::move(*row_error));
      }
    } else {
      last = std::move(res);
    }
  }
  // The parsed statement is kept only after a clean run; an error may have
  // come from the Parse itself, which leaves no statement behind.
  unnamed_valid_ = !first_error;
  if (first_error) co_return *first_error;
  co_return last;
}

asio::awaitable<Status> Connection::CopyOut(const Context& ctx, std::string_view sql,
                                            const AsyncDataFn& on_data) {
  const Context limited = StatementContext(ctx);
  auto op = co_await NewOp();
  Status copied = co_await CopyOutIn(limited, sql, on_data, op);
  co_await AwaitCancelTaken(*op);
  if (copied.ok()) co_return copied;
  auto answered = Unanswered(copied.error(), ctx);
  co_return answered.error();
}

asio::awaitable<Status> Connection::CopyOutIn(const Context& ctx, std::string_view sql,
                                              const AsyncDataFn& on_data,
                                              std::shared_ptr<OpState> op) {
  if (auto st = Begin(ctx); !st.ok()) co_return st;
  auto reg = ctx.OnCancel([op] { op->SendCancel(); });
  std::string text(sql);
  unnamed_valid_ = false;  // a simple query drops the unnamed statement
  if (!PQsendQuery(conn_, text.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    co_return ConnError("cannot send the statement");
  }
  if (auto st = co_await Send(ctx, op.get()); !st.ok()) co_return st;
  std::optional<Error> first_error;
  while (true) {
    auto next = co_await NextResult(ctx, op.get());
    if (!next.ok()) co_return next.error();
    if (*next == nullptr) break;
    QueryResult res(*next);
    ExecStatusType status = PQresultStatus(res.native());
    if (IsErrorStatus(status)) {
      if (!first_error) first_error = Translate(res.native(), ctx);
      continue;
    }
    if (status != PGRES_COPY_OUT) continue;
    // The data, until PQgetCopyData reports its end; the statement's own
    // result (its command tag, or the error that ended it) follows.
    bool drained = false;  // the socket was read since the last message
    while (true) {
      char* raw = nullptr;
      const int n = PQgetCopyData(conn_, &raw, 1);
      if (n > 0) {
        drained = false;
        std::unique_ptr<char, void (*)(void*)> data(raw, &PQfreemem);
        // Messages may already sit in libpq's buffer, so no wait would
        // notice a context that ended meanwhile (say, during a slow
        // callback).
        std::optional<Error> stop;
        if (ctx.Done()) {
          stop = ctx.Err().error();
        } else if (Status st = co_await on_data(std::string_view(data.get(), n)); !st.ok()) {
          stop = st.error();
        }
        if (stop) co_return StopStream(*op, std::move(*stop));
        continue;
      }
      if (n == -1) break;
      if (n < -1) {
        broken_ = true;
        co_return ConnError();
      }
      // What arrived while the last messages were handled is read without
      // a wait; only an empty socket is waited for.
      if (!drained) {
        drained = true;
        if (!PQconsumeInput(conn_)) {
          broken_ = true;
          co_return ConnError();
        }
        continue;
      }
      drained = false;
      auto st = co_await Wait(WaitFor::kRead, ctx, op.get());
      if (!st.ok()) {
        broken_ = true;  // the rest of the data is still on its way
        co_return st;
      }
      if (!PQconsumeInput(conn_)) {
        broken_ = true;
        co_return ConnError();
      }
    }
  }
  if (first_error) co_return *first_error;
  co_return Status();
}

Error Connection::StopStream(OpState& op, Error why) {
  // The rest of the result may be anywhere between the server and libpq's
  // buffer: with large socket buffers the server has often written all of it
  // before any cancel arrives, and reading it to the end costs as much as the
  // statement itself. So the connection is given up at once. Closing the
  // socket with unread data resets it, which ends the server's next write;
  // the cancel request ends a statement that is still computing.
  op.SendCancel();
  broken_ = true;
  return why;
}

bool Connection::IsBroken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

PGTransactionStatusType Connection::TransactionStatus() const { return PQtransactionStatus(conn_); }

std::string Connection::DatabaseName() const {
  const char* db = PQdb(conn_);
  return db ? db : "";
}

}  // namespace nalu::pg
