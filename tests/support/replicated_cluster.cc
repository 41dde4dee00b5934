/*
 * Runs two PostgreSQL nodes through shell commands and swaps their roles. Start initialises and
 * starts node 0, copies it to node 1, starts that and polls until it replicates synchronously. The
 * roles rest on one index, primary_, and the standby is the other node, so a failover moves only
 * that index, once the promoted node has taken a write. RebuildStandby comes after a failover,
 * because it needs the other node stopped. Server commands go through AsPostgres, which limits
 * their time, and SQL goes through Scalar.
 */
#include "support/replicated_cluster.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "support/load_client.h"
#include "support/server_process.h"

namespace nalu::testing {

namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
using Clock = std::chrono::steady_clock;

// `s` as one word for sh.
std::string Quote(std::string_view s) {
  // Nothing can be escaped inside single quotes, so a quote in the text closes the word, adds an
  // escaped quote and opens it again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Bin(const char* name) { return std::string(kBinDir) + "/" + name; }

std::string RandomPassword() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  // sizeof counts the terminating NUL, so one is taken off: 62 characters, indexes 0 to 61.
  // Letters and digits need no escaping in the URIs that carry the password.
  for (int i = 0; i < 24; ++i) out += kChars[rd() % (sizeof kChars - 1)];
  return out;
}

// Settings of both nodes (a standby's copy inherits the primary's file).
constexpr const char* kConf = R"(
listen_addresses = '127.0.0.1'
unix_socket_permissions = 0700
fsync = off
full_page_writes = off
max_connections = 200
wal_level = replica
max_wal_senders = 10
hot_standby = on
synchronous_commit = on
synchronous_standby_names = '*'
)";

}  // namespace

Result<std::unique_ptr<ReplicatedCluster>> ReplicatedCluster::Start(
    std::chrono::milliseconds timeout) {
  // Checked before a directory is made, so a machine without the binaries fails early and leaves
  // nothing behind.
  if (::access(Bin("pg_ctl").c_str(), X_OK) != 0) return Error("no PostgreSQL server binaries");
  std::unique_ptr<ReplicatedCluster> c(new ReplicatedCluster);
  char tmpl[] = "/tmp/nalu-replicated-pg.XXXXXX";
  if (!mkdtemp(tmpl)) return Error("mkdtemp failed");
  // mkdtemp creates the directory with mode 0700; it is opened to 0755 so that the postgres user
  // can reach the node directories when the caller is root.
  c->dir_ = tmpl;
  ::chmod(c->dir_.c_str(), 0755);
  // Empty means that commands run as the caller, without runuser.
  c->owner_ = ::getuid() == 0 ? "postgres" : "";
  c->password_ = RandomPassword();
  const char* names[] = {"a", "b"};
  for (int i = 0; i < 2; ++i) {
    Node& n = c->nodes_[i];
    n.dir = c->dir_ + "/" + names[i];
    n.port = FreePort();
    std::string own = c->owner_.empty() ? "" : " && chown " + c->owner_ + " " + Quote(n.dir);
    int code = -1;
    // mkdir -p creates the node directory along with sock. Both go to owner_, because the server
    // commands write there as that user.
    RunCommand(
        "mkdir -p " + Quote(n.dir + "/sock") + " && chmod 700 " + Quote(n.dir) + own +
            (c->owner_.empty() ? "" : " && chown " + c->owner_ + " " + Quote(n.dir + "/sock")),
        &code);
    if (code != 0) return Error("cannot make " + n.dir);
  }
  // The order matters: the base backup reads from a running primary, and node 1 has no data to
  // start on until that copy exists.
  if (Status st = c->InitPrimary(c->nodes_[0]); !st.ok()) return st.error();
  if (Status st = c->StartNode(c->nodes_[0]); !st.ok()) return st.error();
  if (Status st = c->BaseBackup(c->nodes_[1], c->nodes_[0]); !st.ok()) return st.error();
  if (Status st = c->StartNode(c->nodes_[1]); !st.ok()) return st.error();
  if (Status st = c->AwaitSyncStandby(timeout); !st.ok()) return st.error();
  return c;
}

ReplicatedCluster::~ReplicatedCluster() {
  if (dir_.empty()) return;
  // The data is deleted next, so an immediate stop skips a shutdown checkpoint that nobody would
  // read. A failed stop does not keep the directory from being removed.
  for (Node& n : nodes_) (void)StopNode(n, Shutdown::kImmediate);
  RunCommand("rm -rf " + Quote(dir_));
}

Status ReplicatedCluster::AsPostgres(const std::string& cmd,
                                     std::chrono::milliseconds timeout) const {
  // The cast drops fractions, so 1500 ms gives 1. The minimum of 1 keeps 200 ms from becoming 0,
  // which would switch the limit of timeout off.
  std::string secs = std::to_string(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  std::string line = "timeout " + secs + " ";
  // Quoted whole, cmd reaches sh -c as one argument, so its own redirections and && run as the
  // servers' user and under the time limit.
  line +=
      owner_.empty() ? "sh -c " + Quote(cmd) : "runuser -u " + owner_ + " -- sh -c " + Quote(cmd);
  int code = -1;
  std::string out = RunCommand(line + " 2>&1", &code);
  if (code != 0) return Error(cmd + " failed (" + std::to_string(code) + "): " + out);
  return Status{};
}

Status ReplicatedCluster::InitPrimary(Node& n) {
  const std::string pwfile = n.dir + "/pwfile";
  {
    // The inner scope closes the file, and so flushes it, before initdb reads the password.
    std::ofstream f(pwfile);
    f << password_ << "\n";
  }
  if (!owner_.empty()) RunCommand("chown " + owner_ + " " + Quote(pwfile));
  // Only standard output goes to the log; standard error still reaches AsPostgres for its error
  // text.
  Status st = AsPostgres(Bin("initdb") + " -D " + Quote(n.dir + "/data") +
                             " -U postgres --auth-local=trust --auth-host=scram-sha-256"
                             " -E UTF8 --locale=C.UTF-8 --pwfile=" +
                             Quote(pwfile) + " >" + Quote(n.dir + "/initdb.log"),
                         std::chrono::seconds(120));
  ::unlink(pwfile.c_str());
  // The rest appends to files that initdb has written. In postgresql.conf the last entry for a
  // setting wins, so kConf overrides what stands above it.
  if (!st.ok()) return st;
  // The standby (and later the old primary) connects for replication as
  // the superuser, by password over TCP.
  return AsPostgres("printf '%s' " + Quote(kConf) + " >> " +
                        Quote(n.dir + "/data/postgresql.conf") +
                        " && echo 'host replication postgres 127.0.0.1/32 scram-sha-256' >> " +
                        Quote(n.dir + "/data/pg_hba.conf"),
                    std::chrono::seconds(10));
}

// The old data goes first because pg_basebackup refuses a target directory that is not empty. -X
// stream brings along the WAL written during the copy, and -c fast asks for the opening checkpoint
// at once instead of a spread one.
Status ReplicatedCluster::BaseBackup(Node& to, const Node& from) {
  // -R writes primary_conninfo (password included) and standby.signal.
  return AsPostgres("rm -rf " + Quote(to.dir + "/data") + " && PGPASSWORD=" + Quote(password_) +
                        " " + Bin("pg_basebackup") + " -D " + Quote(to.dir + "/data") +
                        " -h 127.0.0.1 -p " + std::to_string(from.port) +
                        " -U postgres -X stream -R -c fast && chmod 700 " + Quote(to.dir + "/data"),
                    std::chrono::seconds(120));
}

// The limits nest: pg_ctl gives up by itself after 60 s and says why, and the 70 s of AsPostgres
// cut in only if pg_ctl hangs.
Status ReplicatedCluster::StartNode(Node& n) {
  // Each node's own port and socket directory, over what the copied
  // configuration says.
  Status st = AsPostgres(
      Bin("pg_ctl") + " -D " + Quote(n.dir + "/data") + " -l " + Quote(n.dir + "/server.log") +
          " -o " +
          Quote("-p " + std::to_string(n.port) + " -c unix_socket_directories=" + n.dir + "/sock") +
          " -w -t 60 start >/dev/null",
      std::chrono::seconds(70));
  if (st.ok()) n.running = true;
  return st;
}

Status ReplicatedCluster::StopNode(Node& n, Shutdown mode) {
  // Lets the destructor call this for a node that a failover has already stopped.
  if (!n.running) return Status{};
  Status st =
      AsPostgres(Bin("pg_ctl") + " -D " + Quote(n.dir + "/data") + " -m " +
                     (mode == Shutdown::kFast ? "fast" : "immediate") + " -w -t 60 stop >/dev/null",
                 std::chrono::seconds(70));
  // After a failed stop the flag stays true, so the destructor tries again and RebuildStandby
  // refuses the node.
  if (st.ok()) n.running = false;
  return st;
}

Status ReplicatedCluster::StopPrimary(Shutdown mode) { return StopNode(nodes_[primary_], mode); }

Status ReplicatedCluster::Promote() {
  // Fixed before primary_ changes: with primary_ 0 this is node 1 to the end.
  const int s = standby();
  // Alone, the new primary must not wait for a synchronous standby.
  auto reset = Scalar(s, "ALTER SYSTEM SET synchronous_standby_names = ''");
  // ALTER SYSTEM only writes the setting to a file; the reload makes the running server use it.
  if (reset.ok()) reset = Scalar(s, "SELECT pg_reload_conf()");
  if (!reset.ok()) return reset.error();
  if (Status st = AsPostgres(
          Bin("pg_ctl") + " -D " + Quote(nodes_[s].dir + "/data") + " -w -t 60 promote >/dev/null",
          std::chrono::seconds(70));
      !st.ok()) {
    return st;
  }
  // pg_ctl waits for the end of recovery; a write proves it.
  const auto end = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    // A server in recovery refuses CREATE TEMP TABLE, so 'writable' comes back only once recovery
    // is over. The table goes away with its session.
    auto w = Scalar(s, "CREATE TEMP TABLE promoted (x int); SELECT 'writable'");
    if (w.ok() && *w == "writable") break;
    if (Clock::now() >= end) {
      return Error("the promoted standby accepts no writes: " +
                   (w.ok() ? *w : w.error().message()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Moved last, so that after a failure above primary_ still names the old node.
  primary_ = s;
  return Status{};
}

// The stop comes first so that two nodes never take writes side by side through this call; if it
// fails, nothing is promoted and the roles stay.
Status ReplicatedCluster::FailOver(Shutdown mode) {
  if (Status st = StopPrimary(mode); !st.ok()) return st;
  return Promote();
}

Status ReplicatedCluster::RebuildStandby() {
  Node& n = nodes_[standby()];
  // BaseBackup deletes this node's data directory, which must not happen under a running server.
  // After a Promote without StopPrimary, the old primary still counts as running and is turned
  // away here.
  if (n.running) return Error("the standby node still runs");
  if (Status st = BaseBackup(n, nodes_[primary_]); !st.ok()) return st;
  if (Status st = StartNode(n); !st.ok()) return st;
  // Set again only after the standby has started: while the names are '*' and no standby is
  // connected, commits on the primary wait.
  auto set = Scalar(primary_, "ALTER SYSTEM SET synchronous_standby_names = '*'");
  if (set.ok()) set = Scalar(primary_, "SELECT pg_reload_conf()");
  if (!set.ok()) return set.error();
  return AwaitSyncStandby();
}

Status ReplicatedCluster::AwaitSyncStandby(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  std::string last;
  for (;;) {
    // A standby that is still catching up is not 'streaming', and one that commits do not wait for
    // is not 'sync', so a count of 1 means that replication is synchronous again.
    auto n = Scalar(primary_,
                    "SELECT count(*) FROM pg_stat_replication "
                    "WHERE state = 'streaming' AND sync_state = 'sync'");
    if (n.ok() && *n == "1") return Status{};
    last = n.ok() ? *n + " synchronous standbys" : n.error().message();
    // Tested after the query, so even a zero timeout gets one attempt, and last tells what that
    // attempt saw.
    if (Clock::now() >= end) return Error("no synchronous standby streams: " + last);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<std::string> ReplicatedCluster::Scalar(int n, const std::string& sql) const {
  auto col = QueryColumn(Uri(n), sql);
  if (!col.ok()) return col.error();
  // No row gives an empty string and not an error, so callers compare the value as well as ok().
  return col->empty() ? std::string() : (*col)[0];
}

std::string ReplicatedCluster::Uri(int node, std::string_view db) const {
  return "postgresql://postgres:" + password_ + "@127.0.0.1:" + std::to_string(nodes_[node].port) +
         "/" + std::string(db) + "?sslmode=disable";
}

std::string ReplicatedCluster::MultiHostUri(std::string_view db, int connect_timeout_s) const {
  // Ports stay with their nodes, so a URI built before a failover still names both afterwards;
  // read-write makes libpq pass over the one in recovery.
  std::string uri = "postgresql://postgres:" + password_ +
                    "@127.0.0.1:" + std::to_string(nodes_[primary_].port) +
                    ",127.0.0.1:" + std::to_string(nodes_[standby()].port) + "/" + std::string(db) +
                    "?sslmode=disable&target_session_attrs=read-write";
  if (connect_timeout_s > 0) uri += "&connect_timeout=" + std::to_string(connect_timeout_s);
  return uri;
}

}  // namespace nalu::testing
