// The long form of the failover run (bench/soak/run --failover calls it):
// a primary with a synchronous standby (tests/support/replicated_cluster),
// the service pointed at both by one multi-host connection string with
// target_session_attrs=read-write, clients posting pings all along, and the
// primary lost again and again for the given time: stopped (fast and
// immediate shutdowns in turn), the standby promoted, the old primary
// rebuilt as the new standby, so the roles swap back and forth. Prints, per
// switch and in all, the pings acknowledged, found and lost (must be 0),
// the longest reply and the time to recover; exits 1 when anything was lost,
// a request went unanswered, or the service did not recover.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/load_client.h"
#include "support/pg_process.h"
#include "support/replicated_cluster.h"
#include "support/server_process.h"

namespace nalu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Returns 2 when the setup or the final query fails, otherwise 0 or 1 from the verdict. A failure
// inside the switch loop leaves the loop but still goes on to the tally, so the pings posted up to
// then are checked.
int Run(const std::string& server, int seconds, int clients) {
  auto started = ReplicatedCluster::Start();
  if (!started.ok()) {
    std::fprintf(stderr, "failover soak: %s\n", started.error().message().c_str());
    return 2;
  }
  ReplicatedCluster& cluster = **started;
  auto env = BaseEnv();
  // Read once, before any switch. The service keeps this same string for the whole run and is not
  // restarted, so after each swap it has to find the new primary by itself.
  env["POSTGRES_CONNECTION_STRING"] = cluster.MultiHostUri();
  const int port = FreePort();
  ServerProcess p(server,
                  {"-address", "127.0.0.1:" + std::to_string(port), "-summary-update-interval",
                   "1s", "-pg-connect-timeout", "2s", "-pg-acquire-timeout", "3s"},
                  env);
  if (!p.WaitForPort(port, 60s)) {
    std::fprintf(stderr, "failover soak: the service did not start:\n%s\n", p.Stderr().c_str());
    return 2;
  }
  // Must succeed on the first primary before load starts; a failure ends the run with 2.
  if (!QueryColumn(cluster.PrimaryUri(), kUpdateLogSQL).ok()) return 2;
  PingLoad load({.port = port, .clients = clients, .cluster = "failover"});
  load.Start();

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  int switches = 0, not_recovered = 0, updater_missing = 0;
  Clock::duration max_recovery{0}, max_switch{0};
  bool immediate = false;
  // The time is checked only between switches, so a switch begun just before the end still runs
  // through its recovery checks and rebuild.
  while (Clock::now() < end) {
    const uint64_t before = load.Count(Outcome::kAcked);
    // Each shutdown has to hit a service that is acknowledging pings: with 1000 acknowledged so
    // far, the count must reach 1200 first. If that takes over 60 s the loop ends.
    if (!WaitFor([&] { return load.Count(Outcome::kAcked) >= before + 200; }, 60s)) break;
    const auto mode =
        immediate ? ReplicatedCluster::Shutdown::kImmediate : ReplicatedCluster::Shutdown::kFast;
    // Taken before FailOver, so both the switch time and the recovery time include the shutdown
    // itself.
    const auto lost_at = Clock::now();
    if (Status st = cluster.FailOver(mode); !st.ok()) {
      std::fprintf(stderr, "failover soak: %s\n", st.error().message().c_str());
      break;
    }
    const auto promoted_at = Clock::now();
    // The new primary's own clock, as epoch seconds in text, because it is pasted into the query
    // below and compared with times stored in that database.
    const std::string promoted =
        Scalar(cluster.PrimaryUri(), "SELECT extract(epoch FROM clock_timestamp())");
    // Read after the promotion, so pings acknowledged earlier don't count as recovery. From 5000
    // the count must reach 5050, and the reported recovery time includes gathering those 50.
    const uint64_t acked = load.Count(Outcome::kAcked);
    const bool recovered = WaitFor([&] { return load.Count(Outcome::kAcked) >= acked + 50; }, 60s);
    const auto recovered_at = Clock::now();
    // Acknowledged pings don't show that the summary updater has moved over too, so this waits for
    // a row stamped after the promotion. An empty result or "0" means polling goes on.
    const bool ticked = WaitFor(
        [&] {
          std::string n = Scalar(cluster.PrimaryUri(),
                                 "SELECT count(*) FROM public.update_log WHERE at > " + promoted);
          return !n.empty() && n != "0";
        },
        60s);
    ++switches;
    not_recovered += recovered ? 0 : 1;
    updater_missing += ticked ? 0 : 1;
    max_switch = std::max(max_switch, promoted_at - lost_at);
    // Without recovery, recovered_at only marks where the wait gave up, so it is kept out of the
    // maximum and shows up in not_recovered instead.
    if (recovered) max_recovery = std::max(max_recovery, recovered_at - lost_at);
    std::printf(
        "  switch %2d (%s): promoted after %.2f s, pings acknowledged again after %.2f s%s%s\n",
        switches, immediate ? "immediate" : "fast", Seconds(promoted_at - lost_at),
        Seconds(recovered_at - lost_at), recovered ? "" : " (NOT recovered)",
        ticked ? "" : " (no summary update on the new primary)");
    std::fflush(stdout);
    // The next FailOver needs a standby to promote, so the old primary is rebuilt before the loop
    // comes round. The clients keep posting meanwhile.
    if (Status st = cluster.RebuildStandby(); !st.ok()) {
      std::fprintf(stderr, "failover soak: %s\n", st.error().message().c_str());
      break;
    }
    immediate = !immediate;
  }
  // The clients stop before the ids are read, so no new pings arrive between the query and the
  // comparison in Check.
  load.Stop();
  auto ids = QueryColumn(cluster.PrimaryUri(),
                         "SELECT session_id FROM nalu.session_features WHERE cluster_id = "
                         "'failover'");
  if (!ids.ok()) {
    std::fprintf(stderr, "failover soak: %s\n", ids.error().message().c_str());
    return 2;
  }
  LoadTally t = load.Check(*ids);
  // Replies with 500 or 503 are accepted while the primary is away. The keys start with the
  // status, so three replies beginning with "502 " add 3 here and fail the run.
  uint64_t other_replies = 0;
  for (const auto& [reply, n] : t.failures) {
    if (!reply.starts_with("500 ") && !reply.starts_with("503 ")) other_replies += n;
  }
  std::printf("failover soak: %d switches, %d clients\n", switches, clients);
  std::printf("  requests            %lu (acked %lu, failed %lu, no reply %lu, unsent %lu)\n",
              t.requests, t.acked, t.failed, t.no_reply, t.unsent);
  std::printf("  pings               acknowledged %lu, found %lu, lost %lu\n", t.acked_pings,
              t.found_pings, t.lost);
  std::printf("  longest reply       %.2f s\n", Seconds(load.max_latency()));
  std::printf("  switch              longest %.2f s (stop + promote)\n", Seconds(max_switch));
  std::printf(
      "  recovery            longest %.2f s after the primary stopped (not recovered: %d)\n",
      Seconds(max_recovery), not_recovered);
  std::printf("  updater             switches without an update on the new primary: %d\n",
              updater_missing);
  for (const auto& [reply, n] : t.failures) {
    std::printf("    %lu x %s\n", n, reply.substr(0, reply.find('\n')).c_str());
  }
  // A run without a single switch proves nothing and does not hold. Running() has to be asked
  // before the SIGTERM below, as it tells whether the service lived through all the switches.
  const bool held = t.ok() && t.no_reply == 0 && other_replies == 0 && not_recovered == 0 &&
                    updater_missing == 0 && switches > 0 && p.Running();
  std::printf("  verdict             %s\n", held ? "held" : "NOT held");
  p.Signal(SIGTERM);
  p.Wait(15s);
  return held ? 0 : 1;
}

}  // namespace
}  // namespace nalu::testing

int main(int argc, char** argv) {
  std::string server;
  int seconds = 300, clients = 16;
  // Flags come in pairs of name and value, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--server") {
      server = value;
    } else if (name == "--seconds") {
      seconds = std::atoi(value.c_str());
    } else if (name == "--clients") {
      clients = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "failover_soak: unknown flag %s\n", name.c_str());
      return 2;
    }
  }
  if (server.empty()) {
    std::fprintf(stderr, "usage: failover_soak --server BINARY [--seconds N] [--clients N]\n");
    return 2;
  }
  // Writing to a connection the service has closed then returns an error to the client code
  // instead of ending this process.
  signal(SIGPIPE, SIG_IGN);
  return nalu::testing::Run(server, seconds, clients);
}
