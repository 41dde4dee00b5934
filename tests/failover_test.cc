// The running binary through a database failover (the short form of
// bench/soak's failover run): a primary with a synchronous standby, the
// service pointed at both by one multi-host connection string with
// target_session_attrs=read-write, clients posting pings all along. The
// primary is stopped (a fast shutdown, then an immediate one), the standby
// promoted and the old primary rebuilt as the new standby. Every ping that
// got 200 is on the primary at the end; the requests during a switch are
// answered 500 or 503, none hangs; the service serves again and its updater
// computes on the new primary without a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/load_client.h"
#include "support/pg_process.h"
#include "support/replicated_cluster.h"
#include "support/server_process.h"

namespace nalu::testing {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The first value of `sql` on `uri`, "" on failure.
TEST(FailoverTest, PrimaryLostUnderLoadLosesNoAcknowledgedPing) {
  auto started = ReplicatedCluster::Start();
  if (!started.ok()) {
    if (started.error().message() == "no PostgreSQL server binaries") GTEST_SKIP();
    FAIL() << started.error().message();
  }
  ReplicatedCluster& cluster = **started;
  auto env = BaseEnv();
  env["POSTGRES_CONNECTION_STRING"] = cluster.MultiHostUri();
  const int port = FreePort();
  ServerProcess p(NALU_SERVER_BINARY,
                  {"-address", "127.0.0.1:" + std::to_string(port), "-summary-update-interval",
                   "1s", "-pg-connect-timeout", "2s", "-pg-acquire-timeout", "3s"},
                  env);
  ASSERT_TRUE(p.WaitForPort(port, 60s)) << p.Stderr();
  // The moments at which updates complete, by the database's clock; the
  // trigger travels with the data to the standby.
  ASSERT_TRUE(QueryColumn(cluster.PrimaryUri(), kUpdateLogSQL).ok());

  PingLoad load({.port = port, .clients = 4, .cluster = "failover"});
  load.Start();
  struct Switch {
    ReplicatedCluster::Shutdown mode;
    const char* name;
  };
  for (const Switch s : {Switch{ReplicatedCluster::Shutdown::kFast, "fast"},
                         Switch{ReplicatedCluster::Shutdown::kImmediate, "immediate"}}) {
    SCOPED_TRACE(s.name);
    const uint64_t acked_before = load.Count(Outcome::kAcked);
    ASSERT_TRUE(WaitFor([&] { return load.Count(Outcome::kAcked) >= acked_before + 100; }, 60s))
        << p.Stderr();

    const auto lost_at = Clock::now();
    Status failed_over = cluster.FailOver(s.mode);
    ASSERT_TRUE(failed_over.ok()) << failed_over.error().message();
    const auto promoted_at = Clock::now();
    const std::string promoted_db_time =
        Scalar(cluster.PrimaryUri(), "SELECT extract(epoch FROM clock_timestamp())");
    ASSERT_FALSE(promoted_db_time.empty());

    // RECOVERY: pings are acknowledged again without a restart of the
    // service.
    const uint64_t acked_at_promotion = load.Count(Outcome::kAcked);
    EXPECT_TRUE(
        WaitFor([&] { return load.Count(Outcome::kAcked) >= acked_at_promotion + 50; }, 60s))
        << "the service did not recover from the failover\n"
        << p.Stderr();
    const auto recovered_at = Clock::now();
    // The updater computes on the new primary.
    EXPECT_TRUE(WaitFor(
        [&] {
          std::string n =
              Scalar(cluster.PrimaryUri(),
                     "SELECT count(*) FROM public.update_log WHERE at > " + promoted_db_time);
          return !n.empty() && n != "0";
        },
        60s))
        << "no summary update on the new primary";
    std::cout << "failover (" << s.name << " shutdown): switch took " << Ms(promoted_at - lost_at)
              << " ms, pings acknowledged again " << Ms(recovered_at - lost_at)
              << " ms after the primary stopped\n";

    // The old primary comes back as the new standby, under load.
    Status rebuilt = cluster.RebuildStandby();
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
  }
  const uint64_t acked_end = load.Count(Outcome::kAcked);
  ASSERT_TRUE(WaitFor([&] { return load.Count(Outcome::kAcked) >= acked_end + 50; }, 60s));
  load.Stop();

  auto ids = QueryColumn(cluster.PrimaryUri(),
                         "SELECT session_id FROM nalu.session_features WHERE cluster_id = "
                         "'failover'");
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  LoadTally t = load.Check(*ids);
  std::cout << "failover under load: " << t.Describe() << "; longest reply "
            << Ms(load.max_latency()) << " ms\n";
  EXPECT_TRUE(t.ok()) << t.Describe();
  EXPECT_EQ(t.lost, 0u);
  EXPECT_EQ(t.no_reply, 0u) << "every request is answered, during the switch too";
  for (const auto& [reply, n] : t.failures) {
    EXPECT_THAT(reply, AnyOf(StartsWith("500 "), StartsWith("503 "))) << n << " times";
  }
  // Bounded by the connect and acquire limits, with room for any machine.
  EXPECT_LT(load.max_latency(), 30s);
  EXPECT_TRUE(p.Running());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s), 0) << p.Stderr();
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("AddressSanitizer")));
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("runtime error:")));
}

}  // namespace
}  // namespace nalu::testing
