// A pool of PostgreSQL connections shared by every worker thread.
//
// Connections are opened lazily, up to `max_conns`, and handed to one
// caller at a time through a `Lease`, which gives the connection back when
// it ends. One pool serves all io_contexts: an idle connection belongs to
// no executor, and `Acquire` attaches it to the executor of the coroutine
// that asks, so a connection lives on the caller's thread for the whole
// lease and database calls never funnel through one thread. Callers that
// find every connection leased wait in first-come, first-served order; a
// connection given back goes straight to the longest waiter.
//
// A connection that is broken, left inside a transaction, that the server
// closed while it sat idle (a restart, a terminated backend), or whose
// server answered read-only (25006) or ending (57P01-57P03, see
// EndsSession) is not reused: the next caller opens a new one, so the pool recovers from a
// server restart without being rebuilt. `Close` closes the idle
// connections once and makes later Acquire calls fail; connections still
// leased are closed when given back.
//
// Two limits keep one kind of caller from starving the rest. Streaming
// readers (listings and exports, whose rows go out as fast as a client
// takes them) may hold at most `max_stream_conns` connections at once;
// further ones wait for a stream's connection, never for the others'. And
// no caller waits longer than `acquire_timeout` for a connection: it gets
// an error that says so and carries storage::kNoConnectionFree, which
// handlers answer with 503 and Retry-After.
//
// Thread-safety: all methods may be called from any thread; Acquire may
// run on many coroutines on many threads at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/pg/connection.h"
#include "util/context.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nalu::pg {

struct PoolConfig {
  std::string conn_string;  // handed to libpq (pool settings removed)
  size_t max_conns = 4;
  // Most connections leased for streaming at once; 0 means half of
  // max_conns (at least one). Larger than max_conns counts as max_conns.
  size_t max_stream_conns = 0;
  // Longest wait for a connection (zero: no limit besides the caller's).
  std::chrono::nanoseconds acquire_timeout{0};
  // Applied to every connection the pool opens.
  ConnectionLimits limits;
};

// Reads a URI or key=value connection string; the pool setting
// "pool_max_conns" is taken out, everything else is checked by libpq
// (PQconninfoParse). Without the setting, max_conns is the larger of 4 and
// `workers` (the service's worker threads). libpq's connect_timeout (whole
// seconds; 0 or less means none) becomes limits.connect_timeout, which the
// pool enforces (libpq does not when it does not block). Errors carry no
// password.
Result<PoolConfig> ParsePoolConfig(std::string_view conn_string,
                                   size_t workers = std::thread::hardware_concurrency());

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  class Lease;

  // Creates the pool; opens no connection. The connections send their
  // cancel requests through `cancels`, which must outlive the pool and
  // every lease.
  static std::shared_ptr<Pool> Create(PoolConfig config, CancelSender& cancels);
  ~Pool();

  // What a lease is for: one or a few statements whose rows are read at
  // once (kShort), or rows handed to a client as it takes them (kStream),
  // which counts against max_stream_conns.
  enum class Use { kShort, kStream };

  // A connection for the caller, attached to its executor: an idle one, a
  // new one while fewer than max_conns are open, or the next one given
  // back. Three steps: take (an idle connection, or a slot to open one
  // in), else wait in the queue until one is handed over, then open (attach
  // the connection, or connect in the slot). Fails with the context's error, "closed pool", the
  // error of opening a connection, or "no database connection free within <acquire_timeout> ..."
  // (storage::NoConnectionFree).
  asio::awaitable<Result<Lease>> Acquire(const Context& ctx, Use use = Use::kShort);

  // Closes idle connections and refuses further Acquire calls. Idempotent.
  void Close();

  // Connections open now (idle, leased or being opened).
  size_t open_connections() const;
  size_t idle_connections() const;
  // Callers waiting for a connection now.
  size_t waiting() const;
  size_t max_conns() const { return config_.max_conns; }
  // Leases for streaming allowed at once, and held now.
  size_t stream_limit() const;
  size_t streams() const;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    // Gives the connection back now.
    void Release();

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    bool stream_ = false;  // holds one of the stream places
  };

 private:
  using TimePoint = Context::Clock::time_point;
  struct Waiter;
  // What one look at the pool gave a caller: a connection (idle, or handed
  // over by GiveBack), a counted slot to open one in (free, or handed over
  // by FreeSlot), a place in the queue, or nothing as the pool is closed.
  struct Taken {
    enum Kind { kConnection, kSlot, kQueued, kClosed } kind;
    std::unique_ptr<Connection> conn;  // kConnection only
  };

  Pool(PoolConfig config, CancelSender& cancels);

  // Take: under mu_, whatever is due to `waiter` (made and queued here when
  // nothing is free; `ex` is where it is woken).
  Taken Take(std::shared_ptr<Waiter>& waiter, const asio::any_io_executor& ex);
  // Take, and wait while queued, until a connection or a slot is ours;
  // fails like Acquire.
  asio::awaitable<Result<Taken>> TakeOrWait(const Context& ctx, std::optional<TimePoint> give_up);
  // Open: the taken connection attached to the caller's executor, or a new
  // one in the taken slot (a connection the server closed meanwhile is
  // replaced in its slot). On failure the slot is freed.
  asio::awaitable<Result<std::unique_ptr<Connection>>> Open(const Context& ctx, Taken taken);
  // For a caller that gives up: leaves the queue and passes on whatever was
  // handed over meanwhile.
  void Leave(const std::shared_ptr<Waiter>& waiter);
  // Waits until `waiter` is woken (a hand-over, Close, the context's
  // cancellation) or `give_up` passes; with no `give_up`, no timer runs.
  asio::awaitable<void> Sleep(const std::shared_ptr<Waiter>& waiter, const Context& ctx,
                              std::optional<TimePoint> give_up);
  // The context's error, or the time-out's once `give_up` has passed.
  Status Expired(const Context& ctx, std::optional<TimePoint> give_up, bool stream) const;

  void GiveBack(std::unique_ptr<Connection> conn);
  // Gives up the slot of a connection that was dropped or never opened:
  // hands it to the longest waiter, who then opens a connection.
  void FreeSlot();
  // Waits for one of the stream places until `give_up`; fails like Acquire.
  asio::awaitable<Status> TakeStreamPlace(const Context& ctx, std::optional<TimePoint> give_up);
  // Hands a stream place to the longest waiter for one, or frees it.
  void ReturnStreamPlace();
  // The error of a wait that passed acquire_timeout.
  Error NotFreeInTime(bool stream) const;

  // Hand-over invariant: GiveBack, FreeSlot and ReturnStreamPlace hand a
  // connection, a slot or a stream place to the longest waiter by setting
  // its `conn`, `may_connect` or `stream_place` and taking it off the queue,
  // all under mu_; from then on it is that waiter's alone. The waiter
  // either uses it or, when it gives up (context, time-out, Close), passes
  // it on before it returns. So nothing handed over is lost: open_ always
  // counts idle + leased + being opened, streams_ the places held or
  // handed over, and a queued waiter has nothing handed to it.
  const PoolConfig config_;
  CancelSender& cancels_;
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t open_ GUARDED_BY(mu_) = 0;                                // idle + leased + connecting
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);  // detached
  std::deque<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
  size_t streams_ GUARDED_BY(mu_) = 0;  // stream places taken
  std::deque<std::shared_ptr<Waiter>> stream_waiters_ GUARDED_BY(mu_);
};

}  // namespace nalu::pg
