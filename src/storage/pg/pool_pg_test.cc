// The pool across io_contexts: first come, first served, and connections
// handed from one worker thread to another; sessions that the server made
// read-only or ended are never handed out again.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "storage/license_db.h"
#include "storage/pg/pool.h"
#include "storage/testing/pg_fixture.h"
#include "storage/testing/test_database.h"
#include "util/run_sync.h"

namespace nalu::pg {
namespace {

using std::chrono::milliseconds;

asio::awaitable<void> Sleep(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class PoolTest : public storage::testing::PgTest {
 protected:
  std::shared_ptr<Pool> MakePool(size_t max) {
    auto config = ParsePoolConfig(db_->uri() + "&pool_max_conns=" + std::to_string(max));
    EXPECT_TRUE(config.ok());
    return Pool::Create(*config, cancels_);
  }
};

TEST_F(PoolTest, WaitersAreServedInArrivalOrderAcrossThreads) {
  auto pool = MakePool(1);
  // Two worker threads; waiters alternate between them and join the queue
  // one after the other while the only connection is held.
  asio::io_context a(1), b(1);
  auto guard_a = asio::make_work_guard(a), guard_b = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); }), tb([&] { b.run(); });
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> done{0};
  std::atomic<bool> held{false}, release{false};
  asio::co_spawn(
      a,
      [&]() -> asio::awaitable<void> {
        auto lease = co_await pool->Acquire(Context::Background());
        EXPECT_TRUE(lease.ok());
        held = true;
        while (!release) co_await Sleep(milliseconds(5));
        ++done;
      },
      asio::detached);
  auto wait_for = [](auto pred) {
    for (int i = 0; i < 12000 && !pred(); ++i) std::this_thread::sleep_for(milliseconds(5));
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return held.load(); }));
  constexpr int kWaiters = 6;
  size_t queued = 0;
  // The third waiter gives up before its turn (its context is cancelled once
  // it waits); the order of the others holds.
  auto [give_up_ctx, give_up] = Context::Background().WithCancel();
  for (int i = 0; i < kWaiters; ++i) {
    auto& ctx = i % 2 ? b : a;
    asio::co_spawn(
        ctx,
        [&, i, give_up_ctx = give_up_ctx]() -> asio::awaitable<void> {
          auto c = i == 2 ? give_up_ctx : Context::Background();
          auto lease = co_await pool->Acquire(c);
          EXPECT_EQ(lease.ok(), i != 2);
          if (lease.ok()) {
            // The connection works on this thread.
            auto r = co_await (*lease)->Query(Context::Background(), "SELECT pg_backend_pid()");
            EXPECT_TRUE(r.ok()) << r.error().message();
            std::lock_guard<std::mutex> lock(mu);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
          }
          ++done;
        },
        asio::detached);
    ++queued;
    ASSERT_TRUE(wait_for([&] { return pool->waiting() == queued; })) << i;
    if (i == 2) {
      give_up();
      --queued;
      ASSERT_TRUE(wait_for([&] { return pool->waiting() == queued; }));
    }
  }
  release = true;
  while (done < kWaiters + 1) std::this_thread::sleep_for(milliseconds(5));
  guard_a.reset();
  guard_b.reset();
  ta.join();
  tb.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 5}));
  ASSERT_EQ(threads.size(), 5u);
  EXPECT_NE(threads[0], threads[1]);  // the one connection moved between threads
  EXPECT_EQ(pool->open_connections(), 1u);
  EXPECT_EQ(pool->idle_connections(), 1u);
}

// Streams hold at most their share of the pool: a further stream waits
// for a stream's connection even while others are free, and no caller
// waits past the acquire time-out; the error says why. A stream's place
// goes to the next stream when its lease ends.
TEST_F(PoolTest, StreamsHoldTheirShareOnlyAndWaitsEndInTime) {
  auto config = ParsePoolConfig(db_->uri() + "&pool_max_conns=3");
  ASSERT_TRUE(config.ok());
  config->max_stream_conns = 1;
  config->acquire_timeout = milliseconds(200);
  auto pool = Pool::Create(*config, cancels_);
  EXPECT_EQ(pool->stream_limit(), 1u);
  asio::io_context io;
  RunSync(io, [&]() -> asio::awaitable<void> {
    const Context bg = Context::Background();
    auto stream = co_await pool->Acquire(bg, Pool::Use::kStream);
    EXPECT_TRUE(stream.ok());
    EXPECT_EQ(pool->streams(), 1u);
    auto second = co_await pool->Acquire(bg, Pool::Use::kStream);
    EXPECT_FALSE(second.ok());
    if (!second.ok()) {
      EXPECT_TRUE(storage::NoConnectionFree(second.error()));
      EXPECT_EQ(second.error().message(),
                "no database connection free for streaming within 200ms (streams may hold 1 of "
                "3 connections)");
    }
    // The two other connections are still there for short work.
    auto a = co_await pool->Acquire(bg);
    auto b = co_await pool->Acquire(bg);
    EXPECT_TRUE(a.ok() && b.ok());
    auto none = co_await pool->Acquire(bg);
    EXPECT_FALSE(none.ok());
    if (!none.ok()) {
      EXPECT_TRUE(storage::NoConnectionFree(none.error()));
      EXPECT_EQ(none.error().message(), "no database connection free within 200ms (all 3 in use)");
    }
    EXPECT_EQ(pool->waiting(), 0u);
    stream->Release();
    EXPECT_EQ(pool->streams(), 0u);
    auto next = co_await pool->Acquire(bg, Pool::Use::kStream);
    EXPECT_TRUE(next.ok());
    EXPECT_EQ(pool->streams(), 1u);
  }());
  EXPECT_EQ(pool->streams(), 0u);
  EXPECT_EQ(pool->open_connections(), 3u);
}

// The backend pid of a leased connection.
asio::awaitable<Result<int64_t>> BackendPid(Pool::Lease& lease) {
  auto r = co_await lease->Query(Context::Background(), "SELECT pg_backend_pid()");
  if (!r.ok()) co_return r.error();
  co_return r->row(0).Int64(0);
}

// Polls pg_stat_activity on `watcher` until `pid` is in `state` (or gone,
// when `state` is empty); false after a minute.
asio::awaitable<bool> AwaitBackend(Pool::Lease& watcher, int64_t pid, std::string state) {
  for (int i = 0; i < 12000; ++i) {
    auto r = co_await watcher->Query(
        Context::Background(), "SELECT coalesce(state, '') FROM pg_stat_activity WHERE pid = $1",
        Params().Int8(pid));
    if (!r.ok()) co_return false;
    if (state.empty() ? r->rows() == 0 : (r->rows() == 1 && r->row(0).Text(0) == state))
      co_return true;
    co_await Sleep(milliseconds(5));
  }
  co_return false;
}

// A session the server has made read-only (as a standby, or a primary
// fenced with default_transaction_read_only, answers) or has ended from
// another session (pg_terminate_backend, as a fast shutdown does to every
// session): the call fails with the server's SQLSTATE, the pool drops the
// connection instead of handing it out again, and its replacement writes.
TEST_F(PoolTest, ReadOnlyAndEndedSessionsAreNotHandedOutAgain) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    // Faults `victim` (pid `pid`) with the help of `other`; returns the
    // error of the victim's failed call, or nothing when the fault struck
    // while the victim sat idle in the pool (it is then given back first).
    std::function<asio::awaitable<std::optional<Error>>(Pool::Lease& victim, Pool::Lease& other,
                                                        int64_t pid)>
        fault;
    const char* sqlstate;  // of the victim's error; "" when idle
    // The server's message, which is all that is left when libpq read the
    // end of the connection with it (the error then has no SQLSTATE).
    const char* text;
  };
  const Case cases[] = {
      {"read-only session",
       [](Pool::Lease& victim, Pool::Lease&, int64_t) -> asio::awaitable<std::optional<Error>> {
         const Context bg = Context::Background();
         auto set = co_await victim->Exec(bg, "SET default_transaction_read_only = on");
         EXPECT_TRUE(set.ok()) << set.error().message();
         auto w = co_await victim->Exec(bg, "CREATE TEMP TABLE pool_probe (x int)");
         if (w.ok()) co_return std::nullopt;
         co_return w.error();
       },
       "25006", "cannot execute CREATE TABLE in a read-only transaction"},
      {"terminated while running a statement",
       [](Pool::Lease& victim, Pool::Lease& other,
          int64_t pid) -> asio::awaitable<std::optional<Error>> {
         const Context bg = Context::Background();
         auto terminate = [&]() -> asio::awaitable<void> {
           EXPECT_TRUE(co_await AwaitBackend(other, pid, "active"));
           auto t = co_await other->Query(bg, "SELECT pg_terminate_backend($1::int)",
                                          Params().Int8(pid));
           EXPECT_TRUE(t.ok()) << t.error().message();
         };
         auto slept = co_await (victim->Query(bg, "SELECT pg_sleep(60)") && terminate());
         if (slept.ok()) co_return std::nullopt;
         co_return slept.error();
       },
       "57P01", "terminating connection due to administrator command"},
      {"terminated while idle in the pool",
       [](Pool::Lease& victim, Pool::Lease& other,
          int64_t pid) -> asio::awaitable<std::optional<Error>> {
         victim.Release();
         auto t = co_await other->Query(Context::Background(),
                                        "SELECT pg_terminate_backend($1::int)", Params().Int8(pid));
         EXPECT_TRUE(t.ok()) << t.error().message();
         EXPECT_TRUE(co_await AwaitBackend(other, pid, ""));
         co_return std::nullopt;
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MakePool(2);
    asio::io_context io;
    RunSync(io, [&]() -> asio::awaitable<void> {
      const Context bg = Context::Background();
      auto victim = co_await pool->Acquire(bg);
      auto other = co_await pool->Acquire(bg);
      EXPECT_TRUE(victim.ok() && other.ok());
      if (!victim.ok() || !other.ok()) co_return;
      auto pid = co_await BackendPid(*victim);
      EXPECT_TRUE(pid.ok());
      if (!pid.ok()) co_return;
      std::optional<Error> failed = co_await c.fault(*victim, *other, *pid);
      if (*c.sqlstate != '\0') {
        EXPECT_TRUE(failed.has_value());
        if (failed) {
          EXPECT_TRUE(
              failed->sqlstate() == c.sqlstate ||
              (failed->sqlstate().empty() && failed->message().find(c.text) != std::string::npos))
              << failed->sqlstate() << " " << failed->message();
        }
        EXPECT_TRUE((*victim)->IsBroken());
      }
      victim->Release();
      other->Release();
      // Every connection the pool hands out now is another session, and a
      // writable one.
      std::vector<Pool::Lease> all;
      std::set<int64_t> pids;
      for (int i = 0; i < 2; ++i) {
        auto lease = co_await pool->Acquire(bg);
        EXPECT_TRUE(lease.ok());
        if (!lease.ok()) co_return;
        auto p = co_await BackendPid(*lease);
        EXPECT_TRUE(p.ok());
        if (p.ok()) pids.insert(*p);
        auto w = co_await (*lease)->Exec(bg, "CREATE TEMP TABLE pool_probe (x int)");
        EXPECT_TRUE(w.ok()) << w.error().message();
        all.push_back(std::move(*lease));
      }
      EXPECT_EQ(pids.size(), 2u);
      EXPECT_EQ(pids.count(*pid), 0u);
    }());
    EXPECT_EQ(pool->open_connections(), 2u);
  }
}

}  // namespace
}  // namespace nalu::pg
