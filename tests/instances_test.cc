// Three instances of the running binary on one database behind nginx, whose
// upstream follows each instance's /readyz (the short form of bench/soak's
// instances run): clients post pings through nginx while instances are
// killed (SIGKILL, then SIGTERM) and restarted. Every ping that got 200 is
// stored, no two summary computations ran at once, and the summary the
// instances left equals the full computation of the same pings. Skipped
// without nginx or without the PostgreSQL server binaries.
#include <gtest/gtest.h>

#include <iostream>

#include "support/balancer.h"
#include "support/instance_fleet.h"

namespace nalu::testing {
namespace {

using namespace std::chrono_literals;

TEST(InstancesTest, KilledAndRestartedBehindNginxLoseNothingAndComputeOneAtATime) {
  const std::string nginx = FindNginx();
  if (nginx.empty()) GTEST_SKIP() << "no nginx";
  InstancesReport r =
      RunInstances({.server = NALU_SERVER_BINARY,
                    .scripts_dir = NALU_SOURCE_DIR "/scripts",
                    .nginx = nginx,
                    .instances = 3,
                    .clients = 4,
                    .duration = 20s,
                    .min_kills = 2,
                    .progress = [](const std::string& line) { std::cout << line << "\n"; }});
  if (r.setup_error.starts_with("no private cluster")) GTEST_SKIP() << r.setup_error;
  std::cout << "instances behind nginx: " << r.Describe();
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.tally.lost, 0u);
  EXPECT_TRUE(r.tally.ok()) << r.tally.Describe();
  EXPECT_GE(r.sigkills, 1);
  EXPECT_GE(r.sigterms, 1);
  EXPECT_EQ(r.restarts, r.sigkills + r.sigterms);
  EXPECT_GT(r.computations, 0u);
  EXPECT_EQ(r.overlaps, 0u) << "two summary computations ran at once";
  EXPECT_TRUE(r.summary_compared);
  EXPECT_GT(r.summary_sessions, 0u);
  EXPECT_EQ(r.summary_mismatches, 0u);
  EXPECT_EQ(r.used_tokens_incremental, r.used_tokens_full);
  // Only nginx's word for an instance that went away, or the service's own
  // refusals while its database connections were being replaced.
  for (const auto& [status, n] : r.non_200) {
    EXPECT_TRUE(status == 502 || status == 500 || status == 503) << n << " x " << status;
  }
  // Bounded by the service's own time-outs, with room for any machine.
  EXPECT_LT(r.longest_reply, 30s);
  for (const auto& p : r.problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace nalu::testing
