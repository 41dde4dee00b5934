/*
 * Shares a bounded set of PostgreSQL connections among coroutines that may run on different
 * threads. Acquire first takes a stream place if the use is streaming, then a pooled connection or
 * the right to open one, and wraps the result in a Lease whose Release returns both. Under mu_,
 * open_ counts connections that are idle, leased or still being opened, and streams_ counts stream
 * places in use. Returned connections, freed slots and stream places go straight to the
 * longest-waiting coroutine, so the counts stay put on a handover. Wake-ups carry no result: a
 * woken waiter looks at the shared state again.
 */
#include "storage/pg/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <thread>
#include <utility>

#include "storage/license_db.h"
#include "storage/pg/conn_string.h"
#include "storage/pg/errors.h"
#include "util/format.h"

namespace nalu::pg {

namespace {

constexpr std::string_view kMaxConnsKey = "pool_max_conns";
constexpr std::string_view kConnectTimeoutKey = "connect_timeout";

}  // namespace

// Without pool_max_conns the size is the larger of 4 and workers: 1 worker gives 4, 16 give 16. An
// explicit value replaces that, even a smaller one.
Result<PoolConfig> ParsePoolConfig(std::string_view conn_string, size_t workers) {
  PoolConfig config;
  config.conn_string = std::string(conn_string);
  // libpq rejects keywords it does not know, so pool_max_conns must be out of the string before
  // PQconninfoParse sees it.
  std::string max = TakeConnParam(config.conn_string, kMaxConnsKey);
  config.max_conns = std::max<size_t>(4, workers);
  if (!max.empty()) {
    size_t v = 0;
    auto [p, ec] = std::from_chars(max.data(), max.data() + max.size(), v);
    // The whole value must be a number of at least 1: "8x" stops short of the end, "0" is too
    // small, and an overflow sets ec.
    if (ec != std::errc() || p != max.data() + max.size() || v < 1) {
      return Error(Format("cannot parse `%s` as %s", max, kMaxConnsKey), ErrorKind::kInvalidInput);
    }
    config.max_conns = v;
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(config.conn_string.c_str(), &err);
  if (!opts) {
    std::string msg = err ? LibpqMessage(err) : "cannot parse the connection string";
    if (err) PQfreemem(err);
    // libpq's message can quote pieces of the connection string, so it is scrubbed against the
    // caller's original string before it leaves here.
    return Error(ScrubSecrets(msg, conn_string), ErrorKind::kInvalidInput);
  }
  std::string connect_timeout;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == kConnectTimeoutKey && o->val != nullptr)
      connect_timeout = o->val;
  }
  // The option values belong to this array, which is why connect_timeout was copied into a string
  // first.
  PQconninfoFree(opts);
  if (!connect_timeout.empty()) {
    int secs = 0;
    auto [p, ec] = std::from_chars(connect_timeout.data(),
                                   connect_timeout.data() + connect_timeout.size(), secs);
    if (ec != std::errc() || p != connect_timeout.data() + connect_timeout.size()) {
      return Error(Format("cannot parse `%s` as %s", connect_timeout, kConnectTimeoutKey),
                   ErrorKind::kInvalidInput);
    }
    // Zero or a negative number leaves the default limit in place.
    if (secs > 0) config.limits.connect_timeout = std::chrono::seconds(secs);
  }
  return config;
}

// One coroutine waiting for a connection; woken through its channel, which
// lives on the waiter's own executor.
struct Pool::Waiter {
  // Capacity 1 keeps a wake-up sent while nobody is receiving, so the next Sleep returns at once.
  // A second one finds the buffer full and is dropped, which loses nothing because the waiter
  // rechecks its state anyway.
  explicit Waiter(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  void Wake() { channel.try_send(boost::system::error_code()); }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // Read and written only under Pool::mu_:
  bool queued = false;               // in waiters_
  std::unique_ptr<Connection> conn;  // handed over by GiveBack
  bool may_connect = false;          // a slot was freed for us: open a new one
  bool stream_place = false;         // a stream place was handed to us
};

// Acquire calls shared_from_this for each lease, so a pool has to be owned by a shared_ptr.
std::shared_ptr<Pool> Pool::Create(PoolConfig config, CancelSender& cancels) {
  return std::shared_ptr<Pool>(new Pool(std::move(config), cancels));
}

Pool::Pool(PoolConfig config, CancelSender& cancels)
    : config_(std::move(config)), cancels_(cancels) {}

Pool::~Pool() { Close(); }

// Does nothing the second time. Leased connections stay counted in open_ until GiveBack sees
// closed_ and drops them; the idle ones are destroyed when the local vector goes out of scope,
// after mu_ is released.
void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    waiters.swap(waiters_);
    for (auto& w : stream_waiters_) waiters.push_back(w);
    stream_waiters_.clear();
    // The queues are empty now. A waiter still marked as queued would later try to erase itself
    // from a queue it is not in.
    for (auto& w : waiters) w->queued = false;
  }
  for (auto& w : waiters) w->Wake();
}

size_t Pool::open_connections() const {
  MutexLock lock(mu_);
  return open_;
}

size_t Pool::idle_connections() const {
  MutexLock lock(mu_);
  return idle_.size();
}

// Counts those waiting for a connection or slot, not those waiting for a stream place.
size_t Pool::waiting() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

// With max_conns 10 and no explicit stream limit this is 5. With max_conns 1 the half is 0 and is
// raised to 1, so streaming can still proceed; an explicit 20 over 10 connections is cut to 10.
size_t Pool::stream_limit() const {
  size_t limit = config_.max_stream_conns == 0 ? config_.max_conns / 2 : config_.max_stream_conns;
  return std::clamp<size_t>(limit, 1, std::max<size_t>(config_.max_conns, 1));
}

size_t Pool::streams() const {
  MutexLock lock(mu_);
  return streams_;
}

Error Pool::NotFreeInTime(bool stream) const {
  std::string within = FormatDuration(config_.acquire_timeout);
  Error e = stream ? Error(Format("no database connection free for streaming within %v (streams "
                                  "may hold %v of %v connections)",
                                  within, stream_limit(), config_.max_conns),
                           ErrorKind::kTimedOut)
                   : Error(Format("no database connection free within %v (all %v in use)", within,
                                  config_.max_conns),
                           ErrorKind::kTimedOut);
  e.set_sqlstate(std::string(storage::kNoConnectionFree));
  return e;
}

namespace {

using TimePoint = Context::Clock::time_point;

// When a wait that starts now gives up: the caller's deadline or the
// pool's acquire time-out, whichever comes first; none when neither is set.
std::optional<TimePoint> GiveUpAt(const Context& ctx, std::chrono::nanoseconds acquire_timeout) {
  std::optional<TimePoint> at = ctx.deadline();
  // Zero or less means the pool sets no limit of its own. With a time-out of 5 s, a deadline 10 s
  // away gives 5 s and one 2 s away stays at 2 s.
  if (acquire_timeout > std::chrono::nanoseconds(0)) {
    TimePoint limit = Context::Clock::now() +
                      std::chrono::duration_cast<Context::Clock::duration>(acquire_timeout);
    at = at ? std::min(*at, limit) : limit;
  }
  return at;
}

}  // namespace

// The context's own error takes precedence; the pool's time-out is reported only while the context
// is still fine.
Status Pool::Expired(const Context& ctx, std::optional<TimePoint> give_up, bool stream) const {
  Status done = ctx.Err();
  if (done.ok() && give_up && Context::Clock::now() >= *give_up) done = NotFreeInTime(stream);
  return done;
}

// Returns on a wake-up, a cancel or the time limit without saying which, so callers loop and check
// again.
asio::awaitable<void> Pool::Sleep(const std::shared_ptr<Waiter>& waiter, const Context& ctx,
                                  std::optional<TimePoint> give_up) {
  using namespace asio::experimental::awaitable_operators;
  auto reg = ctx.OnCancel([w = waiter] { w->Wake(); });
  if (!give_up) {
    co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(*give_up);
  // as_tuple delivers errors as values, so whichever side completes first ends the wait and
  // cancels the other.
  co_await (waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<Status> Pool::TakeStreamPlace(const Context& ctx,
                                              std::optional<TimePoint> give_up) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  while (true) {
    Status done = Expired(ctx, give_up, true);
    bool closed = false;
    bool got = false;
    {
      MutexLock lock(mu_);
      // A place handed over by ReturnStreamPlace is already counted in streams_.
      if (waiter && waiter->stream_place) {
        waiter->stream_place = false;
        got = true;
      }
      if (!done.ok() || closed_) {
        closed = closed_;
        // Leaving the queue under the same lock ensures that no place can be handed to this waiter
        // afterwards.
        if (waiter && waiter->queued) {
          stream_waiters_.erase(std::find(stream_waiters_.begin(), stream_waiters_.end(), waiter));
          waiter->queued = false;
        }
      } else if (!got && !(waiter && waiter->queued)) {
        // While anyone is queued streams_ stays at the limit, because returned places are passed
        // on, so a newcomer cannot overtake the queue here.
        if (streams_ < stream_limit()) {
          ++streams_;
          got = true;
        } else {
          if (!waiter) waiter = std::make_shared<Waiter>(ex);
          waiter->queued = true;
          stream_waiters_.push_back(waiter);
        }
      }
    }
    if (!done.ok() || closed) {
      if (got) ReturnStreamPlace();  // handed over meanwhile: pass it on
      if (!done.ok()) co_return done.error();
      co_return Error("closed pool", ErrorKind::kConnection);
    }
    if (got) co_return Status();
    co_await Sleep(waiter, ctx, give_up);
  }
}

void Pool::ReturnStreamPlace() {
  std::shared_ptr<Waiter> wake;
  {
    MutexLock lock(mu_);
    if (!closed_ && !stream_waiters_.empty()) {
      wake = stream_waiters_.front();
      stream_waiters_.pop_front();
      wake->queued = false;
      wake->stream_place = true;  // the place passes on; streams_ stays
    } else {
      --streams_;
    }
  }
  if (wake) wake->Wake();
}

// Makes one attempt without blocking. What was handed to this waiter is checked before the shared
// state, and a waiter still in the queue is not added twice.
Pool::Taken Pool::Take(std::shared_ptr<Waiter>& waiter, const asio::any_io_executor& ex) {
  MutexLock lock(mu_);
  // A connection or slot already handed over stays in the waiter; TakeOrWait calls Leave to return
  // it.
  if (closed_) return {Taken::kClosed, nullptr};
  if (waiter && waiter->conn) return {Taken::kConnection, std::move(waiter->conn)};
  if (waiter && waiter->may_connect) {
    waiter->may_connect = false;
    return {Taken::kSlot, nullptr};  // the freed slot was counted for us
  }
  if (waiter && waiter->queued) return {Taken::kQueued, nullptr};  // woken early: wait on
  if (!idle_.empty()) {
    // GiveBack appends at the same end, so the most recently used connection goes out first.
    Taken t{Taken::kConnection, std::move(idle_.back())};
    idle_.pop_back();
    return t;
  }
  if (open_ < config_.max_conns) {
    // The slot is reserved before connecting starts, so parallel connects cannot exceed max_conns.
    // Whoever gets it must open a connection or call FreeSlot.
    ++open_;
    return {Taken::kSlot, nullptr};
  }
  if (!waiter) waiter = std::make_shared<Waiter>(ex);
  waiter->queued = true;
  waiters_.push_back(waiter);
  return {Taken::kQueued, nullptr};
}

// A handover may race with the waiter giving up. Whatever arrived is passed on, or the connection
// or slot would be lost to the pool. A null waiter never queued.
void Pool::Leave(const std::shared_ptr<Waiter>& waiter) {
  if (!waiter) return;
  Taken handed{Taken::kQueued, nullptr};
  {
    MutexLock lock(mu_);
    if (waiter->queued) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
      waiter->queued = false;
    }
    if (waiter->conn) {
      handed = {Taken::kConnection, std::move(waiter->conn)};
    } else if (waiter->may_connect) {
      waiter->may_connect = false;
      handed = {Taken::kSlot, nullptr};
    }
  }
  // Done after the block because GiveBack and FreeSlot lock mu_ themselves.
  if (handed.kind == Taken::kConnection) GiveBack(std::move(handed.conn));
  if (handed.kind == Taken::kSlot) FreeSlot();
}

asio::awaitable<Result<Pool::Taken>> Pool::TakeOrWait(const Context& ctx,
                                                      std::optional<TimePoint> give_up) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  while (true) {
    if (Status done = Expired(ctx, give_up, false); !done.ok()) {
      Leave(waiter);
      co_return done.error();
    }
    Taken taken = Take(waiter, ex);
    switch (taken.kind) {
      case Taken::kConnection:
      case Taken::kSlot:
        co_return std::move(taken);
      case Taken::kClosed:
        Leave(waiter);
        co_return Error("closed pool", ErrorKind::kConnection);
      case Taken::kQueued:
        // Served, cancelled, closed or out of time: the next Take sees which.
        co_await Sleep(waiter, ctx, give_up);
        break;
    }
  }
}

// The caller's slot is already counted in open_ and is freed here if connecting fails.
asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::Open(const Context& ctx, Taken taken) {
  if (taken.conn && !taken.conn->StillUsable()) {
    taken.conn.reset();  // its slot stays counted for the replacement
  }
  if (taken.conn) {
    taken.conn->Attach(co_await asio::this_coro::executor);
    co_return std::move(taken.conn);
  }
  // Connecting is bounded by ctx and the connection limits; the acquire time-out covers only the
  // waiting before it.
  auto opened = co_await Connection::Connect(config_.conn_string, ctx, cancels_, config_.limits);
  if (!opened.ok()) {
    FreeSlot();
    co_return opened.error();
  }
  co_return std::move(*opened);
}

asio::awaitable<Result<Pool::Lease>> Pool::Acquire(const Context& ctx, Use use) {
  // One limit serves both waits: with a 5 s time-out, 3 s spent on a stream place leave 2 s for
  // the connection.
  const auto give_up = GiveUpAt(ctx, config_.acquire_timeout);
  const bool stream = use == Use::kStream;
  if (stream) {
    // The place comes first, so a stream waiting for its turn holds no connection.
    if (Status st = co_await TakeStreamPlace(ctx, give_up); !st.ok()) co_return st.error();
  }
  // The stream place goes back on every way out without a lease.
  auto fail = [&](const Error& e) {
    if (stream) ReturnStreamPlace();
    return e;
  };
  auto taken = co_await TakeOrWait(ctx, give_up);
  if (!taken.ok()) co_return fail(taken.error());
  auto conn = co_await Open(ctx, std::move(*taken));
  if (!conn.ok()) co_return fail(conn.error());
  Lease lease(shared_from_this(), std::move(*conn));
  // From here the lease's Release returns the place, so fail must not run any more.
  lease.stream_ = stream;
  co_return lease;
}

void Pool::GiveBack(std::unique_ptr<Connection> conn) {
  // A connection left inside a transaction, or with a command still running, must not reach the
  // next user.
  bool reusable = conn && !conn->IsBroken() && conn->TransactionStatus() == PQTRANS_IDLE;
  if (!reusable) {
    // Destroyed before FreeSlot lets a waiter open its replacement.
    conn.reset();
    FreeSlot();
    return;
  }
  conn->Detach();  // on the thread that used it
  // Declared outside the locked block so that a dropped connection is destroyed after mu_ is
  // released.
  std::unique_ptr<Connection> drop;
  std::shared_ptr<Waiter> wake;
  {
    MutexLock lock(mu_);
    if (closed_) {
      drop = std::move(conn);
      --open_;
    } else if (!waiters_.empty()) {
      wake = waiters_.front();
      waiters_.pop_front();
      wake->queued = false;
      // Handing it over directly, past idle_, keeps a newcomer from taking it before the waiter
      // runs.
      wake->conn = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  if (wake) wake->Wake();
}

void Pool::FreeSlot() {
  std::shared_ptr<Waiter> wake;
  {
    MutexLock lock(mu_);
    // With 4 of 4 open and someone waiting, the count goes to 3 and back to 4 under one lock, so
    // no other caller sees the gap.
    --open_;
    if (!closed_ && !waiters_.empty()) {
      wake = waiters_.front();
      waiters_.pop_front();
      wake->queued = false;
      wake->may_connect = true;
      ++open_;
    }
  }
  if (wake) wake->Wake();
}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      stream_(std::exchange(other.stream_, false)) {}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  // Moving a lease onto itself would otherwise release its connection and leave it empty.
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    stream_ = std::exchange(other.stream_, false);
  }
  return *this;
}

Pool::Lease::~Lease() { Release(); }

void Pool::Lease::Release() {
  // The connection goes back before the place, so a stream woken by the place can find it already
  // returned.
  if (pool_ && conn_) pool_->GiveBack(std::move(conn_));
  if (pool_ && stream_) pool_->ReturnStreamPlace();
  stream_ = false;
  // This may drop the last reference and destroy the pool, so it comes after both returns.
  pool_.reset();
  conn_.reset();
}

}  // namespace nalu::pg
