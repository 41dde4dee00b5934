// A PostgreSQL primary with a synchronous streaming standby on this machine,
// for failover runs (process tests and bench/soak): both are clusters of
// their own under one directory in /tmp, removed with the object.
//
// The primary runs with wal_level=replica, synchronous_commit=on and
// synchronous_standby_names='*', so a commit is acknowledged only once the
// standby has it; the standby is a copy taken with `pg_basebackup -R`.
// Failing over stops the primary (fast or immediate shutdown) and promotes
// the standby (`pg_ctl promote`). A promoted standby runs without a
// synchronous standby of its own until one is rebuilt (as a failover
// manager does while no standby is there: writes would otherwise wait for
// one forever); RebuildStandby makes the stopped node a fresh copy of the
// new primary and waits until it streams synchronously again, so the two
// nodes can swap roles any number of times.
//
// The servers run as the `postgres` user when the caller is root (initdb
// refuses root). Every wait is bounded. Not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nalu::testing {

class ReplicatedCluster {
 public:
  enum class Shutdown { kFast, kImmediate };

  // Initialises and starts the primary, builds and starts the standby, and
  // waits until the standby streams synchronously. Fails when a step fails
  // (no PostgreSQL binaries, no postgres user) or does not finish within
  // `timeout`.
  static Result<std::unique_ptr<ReplicatedCluster>> Start(
      std::chrono::milliseconds timeout = std::chrono::seconds(120));
  ~ReplicatedCluster();  // stops both servers (immediate) and removes the directory
  ReplicatedCluster(const ReplicatedCluster&) = delete;
  ReplicatedCluster& operator=(const ReplicatedCluster&) = delete;

  // Stops the primary. Fast: sessions are ended (57P01) and the shutdown
  // checkpoint written; immediate: the processes quit at once.
  Status StopPrimary(Shutdown mode);
  // Promotes the standby and waits until it accepts writes; from then on it
  // is the primary (the old primary should be stopped first).
  Status Promote();
  // StopPrimary, then Promote: the roles swap.
  Status FailOver(Shutdown mode);
  // Replaces the stopped node's data by a base backup of the primary
  // (`pg_basebackup -R`), starts it as a standby and waits until it streams
  // synchronously. Requires a stopped node (after FailOver).
  Status RebuildStandby();
  // Waits until a standby streams with sync_state 'sync' (polling
  // pg_stat_replication on the primary), at most `timeout`.
  Status AwaitSyncStandby(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Superuser URI of database `db` on one node (0 or 1) or on the primary.
  std::string Uri(int node, std::string_view db = "postgres") const;
  std::string PrimaryUri(std::string_view db = "postgres") const { return Uri(primary_, db); }
  // Both nodes in one URI, the primary first, with
  // target_session_attrs=read-write (and connect_timeout when non-zero):
  // libpq connects to whichever is writable.
  std::string MultiHostUri(std::string_view db = "postgres", int connect_timeout_s = 0) const;
  int primary() const { return primary_; }
  int standby() const { return 1 - primary_; }
  int port(int node) const { return nodes_[node].port; }
  const std::string& dir() const { return dir_; }

 private:
  struct Node {
    std::string dir;  // <dir>/<name>: data/ and sock/ below it
    int port = 0;
    bool running = false;
  };

  ReplicatedCluster() = default;
  // Runs `cmd` (a shell command) as the servers' user; its output on failure.
  Status AsPostgres(const std::string& cmd, std::chrono::milliseconds timeout) const;
  Status InitPrimary(Node& n);
  Status BaseBackup(Node& to, const Node& from);
  Status StartNode(Node& n);
  Status StopNode(Node& n, Shutdown mode);
  // The first column of the first row of `sql` on node `n` ("" when none).
  Result<std::string> Scalar(int n, const std::string& sql) const;

  std::string dir_;
  std::string password_;
  std::string owner_;  // user the servers run as
  Node nodes_[2];
  int primary_ = 0;
};

}  // namespace nalu::testing
