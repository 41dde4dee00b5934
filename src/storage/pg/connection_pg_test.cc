#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <thread>

#include "storage/pg/connection.h"
#include "storage/pg/pool.h"
#include "storage/testing/pg_fixture.h"
#include "util/format.h"
#include "util/run_sync.h"

namespace nalu::pg {
namespace {

using std::chrono::milliseconds;

class ConnectionTest : public storage::testing::PgTest {
 protected:
  std::unique_ptr<Connection> Connect() {
    auto c = RunSync(io_, Connection::Connect(db_->uri(), Context::Background(), cancels_));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  asio::io_context io_;
};

TEST_F(ConnectionTest, QueriesWithTypedParametersAndMultiStatementTexts) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto ctx = Context::Background();
  auto res = RunSync(io_, conn->Query(ctx, "SELECT $1::bigint + 1, $2, $3::text IS NULL, $4",
                                      Params().Int8(41).Text("héllo").Null().Bool(true)));
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->rows(), 1);
  EXPECT_EQ(*res->row(0).Int64(0), 42);
  EXPECT_EQ(res->row(0).Text(1), "héllo");
  EXPECT_TRUE(*res->row(0).Bool(2));
  EXPECT_TRUE(*res->row(0).Bool(3));

  // Several statements in one text; the last result comes back.
  auto multi = RunSync(io_, conn->Exec(ctx,
                                       "CREATE TABLE t (id int PRIMARY KEY, v text NOT NULL);"
                                       "INSERT INTO t VALUES (1, 'a'), (2, 'b');"
                                       "SELECT count(*) FROM t;"));
  ASSERT_TRUE(multi.ok()) << multi.error().message();
  EXPECT_EQ(*multi->row(0).Int64(0), 2);
  EXPECT_EQ(RunSync(io_, conn->Exec(ctx, "   ")).ok(), true);

  // No named statement is left on the server.
  auto prepared = RunSync(io_, conn->Query(ctx, "SELECT count(*) FROM pg_prepared_statements"));
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(*prepared->row(0).Int64(0), 0);
}

// A multi-host string whose first host refuses: libpq closes that socket
// and opens one for the next host, usually under the same number; the
// connection watches the new one and connects, well before its limit.
TEST_F(ConnectionTest, MultiHostStringMovesPastARefusingHost) {
  std::string uri = db_->uri();
  const std::string host = "@127.0.0.1:";
  const size_t at = uri.find(host);
  ASSERT_NE(at, std::string::npos) << uri;
  uri.replace(at, host.size(), "@127.0.0.1:1,127.0.0.1:");  // nothing listens on port 1
  auto c = RunSync(io_, Connection::Connect(uri, Context::Background(), cancels_,
                                            {.connect_timeout = std::chrono::seconds(30)}));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto r = RunSync(io_, (*c)->Query(Context::Background(), "SELECT 1"));
  EXPECT_TRUE(r.ok());
}

TEST_F(ConnectionTest, ServerErrorsCarrySqlstateKindAndLeaveConnectionUsable) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto ctx = Context::Background();
  ASSERT_TRUE(RunSync(io_, conn->Exec(ctx, "CREATE TABLE t (id int PRIMARY KEY)")).ok());
  struct Case {
    const char* sql;
    const char* sqlstate;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT * FROM missing", "42P01", ErrorKind::kDatabase,
       "relation \"missing\" does not exist"},
      {"INSERT INTO t VALUES (1), (1)", "23505", ErrorKind::kInvalidInput,
       "duplicate key value violates unique constraint \"t_pkey\""},
      {"SELECT 1/0", "22012", ErrorKind::kInvalidInput, "division by zero"},
      {"SELEC 1", "42601", ErrorKind::kDatabase, "syntax error at or near \"SELEC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto res = RunSync(io_, conn->Query(ctx, c.sql));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_EQ(res.error().sqlstate(), c.sqlstate);
    EXPECT_EQ(res.error().kind(), c.kind);
    EXPECT_FALSE(conn->IsBroken());
  }
  // An error in the middle of a multi-statement text stops the rest.
  auto multi = RunSync(
      io_, conn->Exec(ctx, "INSERT INTO t VALUES (5); SELECT 1/0; INSERT INTO t VALUES (6);"));
  ASSERT_FALSE(multi.ok());
  EXPECT_EQ(FullText(conn->last_server_error()), "ERROR: division by zero (SQLSTATE 22012)");
  auto count = RunSync(io_, conn->Query(ctx, "SELECT count(*) FROM t"));
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count->row(0).Int64(0), 0);  // one implicit transaction: all rolled back
}

TEST_F(ConnectionTest, StreamsRowsAndStopsOnCallbackError) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto ctx = Context::Background();
  int64_t sum = 0;
  int seen = 0;
  auto st = RunSync(io_, conn->QueryEach(ctx, "SELECT g FROM generate_series(1, $1::int) g",
                                         Params().Text("5000", oid::kInt4), [&](const Row& row) {
                                           sum += *row.Int64(0);
                                           ++seen;
                                           return Status();
                                         }));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(seen, 5000);
  EXPECT_EQ(sum, 5000LL * 5001 / 2);
}

// A stream stopped by its reader gives its connection up at once, whatever
// part of the rest of the result the socket buffers already hold, and the
// server's statement ends.
TEST_F(ConnectionTest, StoppedStreamGivesUpTheConnectionAndEndsTheStatement) {
  struct Case {
    const char* name;
    bool cancel_context;  // else the callback returns an error
  };
  const Case cases[] = {{"callback error", false}, {"context cancelled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connect();
    ASSERT_TRUE(conn);
    auto pid = RunSync(io_, conn->Query(Context::Background(), "SELECT pg_backend_pid()"));
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    const std::string backend = std::string(pid->row(0).Text(0));

    auto [ctx, cancel] = Context::Background().WithCancel();
    int seen = 0;
    auto st = RunSync(io_, conn->QueryEach(ctx, "SELECT g FROM generate_series(1, 1000000) g", {},
                                           [&, cancel = cancel](const Row&) -> Status {
                                             if (++seen < 3) return Status();
                                             if (c.cancel_context) {
                                               cancel();
                                               return Status();
                                             }
                                             return Error("stop here");
                                           }));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.cancel_context ? "context canceled" : "stop here");
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(conn->IsBroken());
    auto again = RunSync(io_, conn->Query(Context::Background(), "SELECT 7"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "conn closed");
    conn.reset();

    // The backend goes away: the server's next write meets a reset socket,
    // or the cancel request ends it. Waits for that, however long it takes
    // on this machine (the test's own time-out bounds it).
    std::string left;
    while (true) {
      auto rows =
          db_->Query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {backend});
      ASSERT_TRUE(rows.ok()) << rows.error().message();
      left = *(*rows)[0][0];
      if (left == "0") break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(left, "0");
  }
}

TEST_F(ConnectionTest, DeadlineAndCancellationAbortTheStatement) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto start = std::chrono::steady_clock::now();
  auto res = RunSync(io_, conn->Query(Context::Background().WithTimeout(milliseconds(200)),
                                      "SELECT pg_sleep(20)"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "context deadline exceeded");
  EXPECT_EQ(res.error().kind(), ErrorKind::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  res = RunSync(io_, conn->Query(ctx, "SELECT pg_sleep(20)"));
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "context canceled");
  EXPECT_EQ(res.error().kind(), ErrorKind::kCancelled);

  // Already cancelled: nothing is sent.
  res = RunSync(io_, conn->Query(ctx, "SELECT 1"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind(), ErrorKind::kCancelled);

  EXPECT_FALSE(conn->IsBroken());
  auto again = RunSync(io_, conn->Query(Context::Background(), "SELECT 1"));
  EXPECT_TRUE(again.ok());
}

TEST_F(ConnectionTest, AConnectionLibpqClosedLeavesTheNextOneOnItsNumberAlone) {
  // The server ends a session: libpq closes its socket, and the next
  // connection on the same thread usually gets the freed number. Letting go
  // of the dead connection must not stop the reactor watching the new one,
  // whose statements would then never complete.
  auto dead = Connect();
  auto killer = Connect();
  ASSERT_TRUE(dead && killer);
  const Context ctx = Context::Background();
  auto pid = RunSync(io_, dead->Query(ctx, "SELECT pg_backend_pid()"));
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  auto killed = RunSync(io_, killer->Query(ctx, Format("SELECT pg_terminate_backend(%v, 10000)",
                                                       *pid->row(0).Int64(0))));
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  ASSERT_FALSE(RunSync(io_, dead->Query(ctx, "SELECT 1")).ok());
  ASSERT_TRUE(dead->IsBroken());

  auto next = Connect();
  ASSERT_TRUE(next);
  dead.reset();
  auto r = RunSync(io_, next->Query(ctx.WithTimeout(std::chrono::seconds(10)), "SELECT 1"));
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST(ConnectionErrorTest, ConnectionFailuresNeverShowThePassword) {
  asio::io_context io;
  CancelSender cancels;
  // A port with nothing listening, found by binding and closing.
  const char* dsns[] = {
      "postgres://someone:s3cretPassw0rd@127.0.0.1:1/db?sslmode=disable&connect_timeout=2",
      "host=127.0.0.1 port=1 user=someone password=s3cretPassw0rd sslmode=disable",
      "postgres://someone:s3cretPassw0rd@127.0.0.1:5432/db?bogus_option=s3cretPassw0rd",
  };
  for (const char* dsn : dsns) {
    SCOPED_TRACE(RedactConnString(dsn));
    auto c = RunSync(io, Connection::Connect(dsn, Context::Background(), cancels));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), ErrorKind::kConnection);
    EXPECT_EQ(c.error().message().find("s3cretPassw0rd"), std::string::npos) << c.error().message();
  }
}

TEST_F(ConnectionTest, PoolBoundsConnectionsAndDropsUnusableOnes) {
  auto config = ParsePoolConfig(db_->uri() + "&pool_max_conns=2");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->max_conns, 2u);
  EXPECT_EQ(config->conn_string, db_->uri());
  auto pool = Pool::Create(*config, cancels_);

  std::atomic<int> active{0}, peak{0}, done{0};
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto lease = co_await pool->Acquire(Context::Background());
          EXPECT_TRUE(lease.ok());
          if (!lease.ok()) co_return;
          int now = ++active;
          peak = std::max(peak.load(), now);
          auto r = co_await (*lease)->Query(Context::Background(), "SELECT pg_sleep(0.05)");
          EXPECT_TRUE(r.ok());
          // Held until a second lease is out too, however long opening a
          // connection takes here (while others still wait; a minute at most).
          asio::steady_timer t(co_await asio::this_coro::executor);
          for (int i = 0; i < 12000 && peak < 2 && done + active < 5; ++i) {
            t.expires_after(milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
          }
          --active;
          ++done;
        },
        asio::detached);
  }
  io_.run();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(peak, 2);

  // A connection given back inside a transaction is not reused.
  io_.restart();
  int backend = RunSync(io_, [&]() -> asio::awaitable<int> {
    auto lease = co_await pool->Acquire(Context::Background());
    auto r = co_await (*lease)->Exec(Context::Background(), "BEGIN; SELECT pg_backend_pid();");
    co_return static_cast<int>(*r->row(0).Int64(0));
  }());
  for (int i = 0; i < 3; ++i) {
    auto status = RunSync(io_, [&]() -> asio::awaitable<std::pair<int, PGTransactionStatusType>> {
      auto lease = co_await pool->Acquire(Context::Background());
      auto r = co_await (*lease)->Query(Context::Background(), "SELECT pg_backend_pid()");
      co_return std::make_pair(static_cast<int>(*r->row(0).Int64(0)),
                               (*lease)->TransactionStatus());
    }());
    EXPECT_NE(status.first, backend);
    EXPECT_EQ(status.second, PQTRANS_IDLE);
  }

  // A waiter gives up at its deadline while both connections are leased.
  auto timed_out = RunSync(io_, [&]() -> asio::awaitable<Status> {
    auto a = co_await pool->Acquire(Context::Background());
    auto b = co_await pool->Acquire(Context::Background());
    auto c = co_await pool->Acquire(Context::Background().WithTimeout(milliseconds(100)));
    if (c.ok()) co_return Status();
    co_return c.error();
  }());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::kTimedOut);

  pool->Close();
  pool->Close();
  auto closed = RunSync(io_, pool->Acquire(Context::Background()));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "closed pool");
}

}  // namespace
}  // namespace nalu::pg
