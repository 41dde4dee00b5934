// The pool through a database outage: PostgreSQL stopped and started again,
// a backend that crashes, and a server that hangs. Each test runs its own throwaway cluster
// (scripts/pg), never the shared one of the other database tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "storage/pg/pool.h"
#include "util/testing/shell.h"

namespace nalu::pg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPgCtl = "/usr/lib/postgresql/15/bin/pg_ctl";

// Output of a shell command, or nothing when it fails.
std::optional<std::string> Shell(const std::string& cmd) {
  nalu::testing::ShellResult r = nalu::testing::Shell(cmd);
  if (!r.ok()) return std::nullopt;
  return std::move(r.output);
}

// A private cluster in a fresh directory, on a free port, removed at the end.
class PrivateCluster {
 public:
  PrivateCluster() {
    char tmpl[] = "/tmp/nalu-pool-outage.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    auto port = Shell(Script("free-port"));
    if (!port) return;
    port_ = std::stoi(*port);
    if (!Start()) return;
    std::ifstream pw(dir_ + "/password");
    std::string password;
    pw >> password;
    dsn_ = "postgresql://postgres:" + password + "@127.0.0.1:" + std::to_string(port_) +
           "/postgres?sslmode=disable";
  }
  ~PrivateCluster() {
    if (dir_.empty()) return;
    Resume();
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool Start() {
    return Shell(Script("pg") + " start " + dir_ + " " + std::to_string(port_)).has_value();
  }
  bool Stop() { return Shell(Script("pg") + " stop " + dir_).has_value(); }
  // Stops (SIGSTOP) or resumes every process of the cluster.
  void Suspend() { Signal(SIGSTOP); }
  void Resume() { Signal(SIGCONT); }

  const std::string& dsn() const { return dsn_; }
  int port() const { return port_; }

 private:
  static std::string Script(const char* name) {
    return std::string(NALU_SOURCE_DIR) + "/scripts/" + name + " 2>&1";
  }
  void Signal(int sig) {
    // The postmaster's pid is the first line of postmaster.pid; its children
    // are the backends and helpers.
    std::ifstream f(dir_ + "/data/postmaster.pid");
    pid_t pid = 0;
    if (!(f >> pid) || pid <= 0) return;
    if (auto kids = Shell("pgrep -P " + std::to_string(pid))) {
      std::istringstream in(*kids);
      for (pid_t kid; in >> kid;) ::kill(kid, sig);
    }
    ::kill(pid, sig);
  }

  std::string dir_;
  int port_ = 0;
  std::string dsn_;
};

// Runs `fn` on `io` and returns the future of its result (co_spawn's own
// futures need a default-constructible result).
template <class Fn>
auto Spawn(asio::io_context& io, Fn fn) {
  using T = typename decltype(fn())::value_type;
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  asio::co_spawn(
      io, [done, fn = std::move(fn)]() -> asio::awaitable<void> { done->set_value(co_await fn()); },
      asio::detached);
  return result;
}

class PoolOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPgCtl, X_OK) != 0) GTEST_SKIP() << "no PostgreSQL server binaries";
    cluster_.emplace();
    ASSERT_FALSE(cluster_->dsn().empty()) << "the private cluster did not start";
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<Pool> MakePool(ConnectionLimits limits, size_t max_conns = 2) {
    auto config = ParsePoolConfig(cluster_->dsn() + "&pool_max_conns=" + std::to_string(max_conns));
    EXPECT_TRUE(config.ok());
    config->limits = limits;
    return Pool::Create(*config, cancels_);
  }

  // One statement on a connection of the pool, run on the test's worker.
  Result<QueryResult> Query(Pool& pool, std::string sql) {
    return Spawn(io_,
                 [&pool, sql]() -> asio::awaitable<Result<QueryResult>> {
                   auto lease = co_await pool.Acquire(Context::Background());
                   if (!lease.ok()) co_return lease.error();
                   co_return co_await (*lease)->Query(Context::Background(), sql);
                 })
        .get();
  }

  // Holds both connections at once: proves two slots are free and usable.
  Status HoldBoth(Pool& pool) {
    return Spawn(io_,
                 [&pool]() -> asio::awaitable<Status> {
                   auto a = co_await pool.Acquire(Context::Background());
                   if (!a.ok()) co_return a.error();
                   auto b = co_await pool.Acquire(Context::Background());
                   if (!b.ok()) co_return b.error();
                   for (Pool::Lease* l : {&*a, &*b}) {
                     auto r = co_await (*l)->Query(Context::Background(), "SELECT 1");
                     if (!r.ok()) co_return r.error();
                   }
                   co_return Status();
                 })
        .get();
  }

  CancelSender cancels_;
  std::optional<PrivateCluster> cluster_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
      asio::make_work_guard(io_)};
  std::thread thread_;
};

TEST_F(PoolOutageTest, RecoversByItselfAfterARestart) {
  auto pool = MakePool({.connect_timeout = 2s});
  ASSERT_TRUE(HoldBoth(*pool).ok());
  ASSERT_EQ(pool->idle_connections(), 2u);

  ASSERT_TRUE(cluster_->Stop());
  // Every call fails (the idle connections are gone with the server, new
  // ones are refused) and no slot is left taken.
  for (int i = 0; i < 5; ++i) {
    auto r = Query(*pool, "SELECT 1");
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_TRUE(r.error().Is(ErrorKind::kConnection)) << r.error().message();
  }
  EXPECT_EQ(pool->open_connections(), 0u);

  ASSERT_TRUE(cluster_->Start());
  // The first call after the restart succeeds: nothing broken is handed out.
  auto r = Query(*pool, "SELECT 1");
  EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(HoldBoth(*pool).ok());
}

TEST_F(PoolOutageTest, ConnectionsOpenedAcrossARestartAreDropped) {
  // A restart while connections sit idle in the pool: they are found dead
  // when next leased and replaced, not handed out.
  auto pool = MakePool({.connect_timeout = 2s});
  ASSERT_TRUE(HoldBoth(*pool).ok());
  ASSERT_TRUE(cluster_->Stop());
  ASSERT_TRUE(cluster_->Start());
  for (int i = 0; i < 4; ++i) {
    auto r = Query(*pool, "SELECT 1");
    EXPECT_TRUE(r.ok()) << i << ": " << r.error().message();
  }
  EXPECT_TRUE(HoldBoth(*pool).ok());
}

TEST_F(PoolOutageTest, ACrashedBackendEndsEverySessionAndThePoolRecovers) {
  // A backend killed outright makes the server end every other session
  // (57P02 crash_shutdown) and refuse new ones while it recovers (57P03):
  // the surviving lease's session is given up, not handed out again, and
  // the pool serves again once the server is back.
  auto pool = MakePool({.connect_timeout = 2s});
  auto survivor = Spawn(io_, [&]() -> asio::awaitable<Result<std::string>> {
    const Context bg = Context::Background();
    auto a = co_await pool->Acquire(bg);
    if (!a.ok()) co_return a.error();
    auto b = co_await pool->Acquire(bg);
    if (!b.ok()) co_return b.error();
    auto pid = co_await (*b)->Query(bg, "SELECT pg_backend_pid()");
    if (!pid.ok()) co_return pid.error();
    ::kill(static_cast<pid_t>(*pid->row(0).Int64(0)), SIGKILL);
    // The server notices the crash a moment later; until then a's
    // statements still run.
    for (int i = 0; i < 6000; ++i) {
      auto r = co_await (*a)->Query(bg, "SELECT 1");
      if (!r.ok()) {
        EXPECT_TRUE((*a)->IsBroken());
        co_return r.error().sqlstate().empty() ? std::string("lost") : r.error().sqlstate();
      }
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Error("the other session outlived the crash");
  });
  auto ended = survivor.get();
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  // The server's notice, or the closed socket when libpq saw that first.
  EXPECT_TRUE(*ended == "57P02" || *ended == "lost") << *ended;
  // Only the killed backend's connection may still sit idle (it is found
  // dead when next taken).
  EXPECT_LE(pool->open_connections(), 1u);

  Result<QueryResult> back = Error("not tried");
  for (int i = 0; i < 600 && !back.ok(); ++i) {
    back = Query(*pool, "SELECT 1");
    if (!back.ok()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(HoldBoth(*pool).ok());
}

TEST_F(PoolOutageTest, AHungServerFailsCallsWithinTheLimits) {
  auto pool = MakePool({.connect_timeout = 1s, .statement_timeout = 200ms}, 1);
  // The statement limit lets the server cancel a slow statement, and the
  // connection stays good.
  auto slow = Query(*pool, "SELECT pg_sleep(5)");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().sqlstate(), "57014") << slow.error().message();
  ASSERT_TRUE(Query(*pool, "SELECT 1").ok());
  ASSERT_EQ(pool->idle_connections(), 1u);

  cluster_->Suspend();
  // The idle connection's statement: the server neither answers nor takes
  // the cancel request, and the worker thread stays free meanwhile.
  auto pending = Spawn(io_, [&]() -> asio::awaitable<Result<QueryResult>> {
    auto lease = co_await pool->Acquire(Context::Background());
    if (!lease.ok()) co_return lease.error();
    co_return co_await (*lease)->Query(Context::Background(), "SELECT 1");
  });
  std::this_thread::sleep_for(2s);  // past the limit: the cancel request is under way
  auto tick = Spawn(io_, []() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return true;
  });
  if (tick.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the worker thread is blocked";
    cluster_->Resume();  // lets the blocked call end
  }
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the database did not answer within 1.2s");
  // That connection is dropped; a new one meets the connect limit.
  auto fresh = Query(*pool, "SELECT 1");
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().message(), "could not connect to the database within 1s");

  cluster_->Resume();
  auto back = Query(*pool, "SELECT 1");
  EXPECT_TRUE(back.ok()) << back.error().message();
}

}  // namespace
}  // namespace nalu::pg
