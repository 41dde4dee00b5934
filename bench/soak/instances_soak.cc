// The long form of the instances run (bench/soak/run --instances calls it):
// three instances of the service on one private database behind nginx,
// whose upstream follows the instances' /readyz, killed (SIGKILL and
// SIGTERM in turn) and restarted at random while clients post pings through
// nginx (tests/support/instance_fleet). Prints each kill, then the pings
// acknowledged, found and lost, the replies other than 200, the longest
// reply, the summary computations and their overlaps, and the summary
// against the full computation; exits 1 when anything did not hold.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/balancer.h"
#include "support/instance_fleet.h"

int main(int argc, char** argv) {
  nalu::testing::InstancesRunOptions o;
  o.nginx = nalu::testing::FindNginx();
  o.duration = std::chrono::seconds(180);
  o.clients = 16;
  o.min_kills = 2;
  o.acks_between_kills = 300;
  o.max_pause = std::chrono::milliseconds(3000);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--server") {
      o.server = value;
    } else if (name == "--scripts") {
      o.scripts_dir = value;
    } else if (name == "--seconds") {
      o.duration = std::chrono::seconds(std::atoi(value.c_str()));
    } else if (name == "--clients") {
      o.clients = std::atoi(value.c_str());
    } else if (name == "--seed") {
      o.seed = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr, "instances_soak: unknown flag %s\n", name.c_str());
      return 2;
    }
  }
  if (o.server.empty() || o.scripts_dir.empty()) {
    std::fprintf(stderr,
                 "usage: instances_soak --server BINARY --scripts DIR [--seconds N] "
                 "[--clients N] [--seed N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  o.progress = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  std::printf("instances soak: 3 instances behind nginx, %d clients, %ld s\n", o.clients,
              static_cast<long>(o.duration.count()));
  nalu::testing::InstancesReport r = nalu::testing::RunInstances(o);
  std::printf("instances soak: %s", r.Describe().c_str());
  if (!r.setup_error.empty()) return 2;
  return r.held() ? 0 : 1;
}
