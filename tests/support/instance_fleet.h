// Several service instances on one database behind nginx (support/balancer),
// killed and restarted at random while clients post pings through nginx:
// the run shared by the fault test and bench/soak's long form.
//
// RunInstances starts a private cluster (scripts/pg), the instances (all at
// once, so their migrations meet), nginx and the clients; then, until the
// time is up and at least `min_kills` kills are done, it waits for pings to
// be acknowledged, stops a random running instance (SIGKILL and SIGTERM in
// turn), waits until nginx has dropped it, pauses a random short while and
// starts it again on its port, and waits until nginx takes it back. At the
// end it checks, from the database's side:
//   - every acknowledged ping is stored (PingLoad's tally);
//   - no two summary computations ran at once: triggers on the tables that
//     only a computation writes note, per transaction, the moment of its
//     first write and of its last (nalu.summary_state, written last by every
//     computation); two committed computations whose spans intersect are an
//     overlap. The spans lie inside the computations' transactions, so with
//     a working lock they never meet, whatever the machine's speed;
//   - once the clients stopped and a computation that started afterwards
//     found no notes left, nalu.summary (sessions without ids) and the used
//     tokens equal what the full computation (nalu.update_summary, with the
//     parameters nalu.summary_state records) gives for the same pings, in a
//     transaction that is rolled back.
// Not thread-safe; every wait is bounded by `event_timeout`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/load_client.h"

namespace nalu::testing {

struct InstancesRunOptions {
  std::string server;       // the service binary
  std::string scripts_dir;  // holds scripts/pg
  std::string nginx;        // FindNginx()
  int instances = 3;
  int clients = 8;
  // Kills go on until this much time has passed and `min_kills` are done.
  std::chrono::seconds duration{30};
  int min_kills = 2;
  // Acknowledged requests between two kills.
  uint64_t acks_between_kills = 100;
  // The pause before a restart: uniform in [min_pause, max_pause].
  std::chrono::milliseconds min_pause{200};
  std::chrono::milliseconds max_pause{1500};
  uint32_t seed = 0;  // 0: a random one
  std::chrono::seconds event_timeout{120};
  // Called with a line for each kill and restart; may be empty.
  std::function<void(const std::string&)> progress;
};

struct InstancesReport {
  // Set when the run could not be set up (no cluster, no nginx, an instance
  // that did not start); the other fields are then incomplete.
  std::string setup_error;
  uint32_t seed = 0;
  LoadTally tally;
  std::chrono::nanoseconds longest_reply{0};
  int sigkills = 0, sigterms = 0, restarts = 0;
  uint64_t reloads = 0;  // nginx reloads after a change of ready instances
  // Replies other than 200 through nginx, by status (502: the instance went
  // away with the request).
  std::map<int, uint64_t> non_200;
  // Summary computations noted, and the pairs of them that overlapped.
  uint64_t computations = 0;
  uint64_t overlaps = 0;
  // Update attempts the instances logged as skipped because another held
  // the lock, and full recomputations they logged.
  uint64_t skipped_updates = 0;
  uint64_t full_recomputes = 0;
  // The final summary against the full computation.
  bool summary_compared = false;
  uint64_t summary_sessions = 0;    // sessions in nalu.summary
  uint64_t summary_mismatches = 0;  // rows in one and not the other
  std::string used_tokens_incremental, used_tokens_full;
  // Waits that ran out, exits other than 0 after SIGTERM, sanitizer
  // reports, failed checks: each one line.
  std::vector<std::string> problems;

  bool held() const;
  std::string Describe() const;
};

InstancesReport RunInstances(const InstancesRunOptions& options);

}  // namespace nalu::testing
