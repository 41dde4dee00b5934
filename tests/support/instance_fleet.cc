/*
 * Runs several server instances on one database behind nginx, stops and restarts them under ping
 * load, and checks afterwards that no acknowledged ping was lost and the summary is right.
 * RunInstances drives the sequence: cluster, instances, compute log triggers, balancer, load, the
 * stop and restart rounds, then the checks on the database. Fleet owns the processes and writes
 * problems and log counts into the shared InstancesReport. The report's held() turns all of it
 * into one verdict, so a step that fails midway has to leave a trace there.
 */
#include "support/instance_fleet.h"

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "support/balancer.h"
#include "support/private_cluster.h"
#include "support/server_process.h"

namespace nalu::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Notes the span of every summary computation in public.compute_log: the
// moment of its first write to a table that only a computation writes, kept
// in a transaction-local setting, and of its last (the state row that every
// computation writes at its end). Ingest only inserts into
// nalu.summary_changes; computations delete from it first.
constexpr const char* kComputeLogSQL = R"sql(
  CREATE TABLE public.compute_log (
    xid bigint PRIMARY KEY, pid integer, started timestamptz, ended timestamptz);
  CREATE FUNCTION public.compute_begins() RETURNS trigger LANGUAGE plpgsql AS $$
  BEGIN
    IF coalesce(current_setting('nalu_watch.started', true), '') = '' THEN
      PERFORM set_config('nalu_watch.started', clock_timestamp()::text, true);
    END IF;
    RETURN NULL;
  END $$;
  CREATE FUNCTION public.compute_ends() RETURNS trigger LANGUAGE plpgsql AS $$
  BEGIN
    INSERT INTO public.compute_log
      VALUES (txid_current(), pg_backend_pid(),
              coalesce(nullif(current_setting('nalu_watch.started', true), ''),
                       clock_timestamp()::text)::timestamptz,
              clock_timestamp())
      ON CONFLICT (xid) DO UPDATE SET ended = EXCLUDED.ended;
    RETURN NULL;
  END $$;
  CREATE TRIGGER compute_begins BEFORE DELETE ON nalu.summary_changes
    FOR EACH STATEMENT EXECUTE FUNCTION public.compute_begins();
  CREATE TRIGGER compute_begins BEFORE INSERT OR UPDATE OR DELETE ON nalu.summary
    FOR EACH STATEMENT EXECUTE FUNCTION public.compute_begins();
  CREATE TRIGGER compute_begins BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE
    ON nalu.summary_checkpoints FOR EACH STATEMENT EXECUTE FUNCTION public.compute_begins();
  CREATE TRIGGER compute_ends AFTER INSERT ON nalu.summary_state
    FOR EACH STATEMENT EXECUTE FUNCTION public.compute_ends();)sql";

// Pairs of noted computations whose spans intersect.
constexpr const char* kOverlapsSQL = R"sql(
  SELECT count(*) FROM public.compute_log a JOIN public.compute_log b ON a.xid < b.xid
  WHERE a.started < b.ended AND b.started < a.ended)sql";

// The summary as the incremental computations left it against the full
// computation of the same pings, in one transaction (one now()) that is
// never committed: "<sessions> <rows in one only> <used tokens> <used
// tokens after the full computation>".
constexpr const char* kCompareSQL = R"sql(
  BEGIN;
  CREATE TEMP TABLE incremental AS
    SELECT cluster_id, app_instance_id, features, costs, start_time, duration
    FROM nalu.summary_view;
  CREATE TEMP TABLE incremental_used AS SELECT nalu.get_num_used_tokens()::text AS used;
  SELECT nalu.update_summary(features, costs, token_duration, idle_duration)
    FROM nalu.summary_state;
  CREATE TEMP TABLE full_result AS
    SELECT cluster_id, app_instance_id, features, costs, start_time, duration
    FROM nalu.summary_view;
  SELECT (SELECT count(*) FROM incremental) || ' ' ||
         (SELECT count(*) FROM ((TABLE incremental EXCEPT ALL TABLE full_result)
                                UNION ALL
                                (TABLE full_result EXCEPT ALL TABLE incremental)) d) || ' ' ||
         (SELECT used FROM incremental_used) || ' ' || nalu.get_num_used_tokens())sql";

// Counts overlapping matches too, as the search resumes one character after each hit: "aa" is
// found twice in "aaa".
uint64_t CountOf(const std::string& text, std::string_view what) {
  uint64_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The instances of a run: each keeps its port across restarts.
class Fleet {
 public:
  // Keeps references to options and report, so both must outlive the Fleet. Ports are picked once
  // here, because the balancer's upstream list is fixed to them for the whole run.
  Fleet(const InstancesRunOptions& options, std::string uri, InstancesReport& report)
      : options_(options), uri_(std::move(uri)), report_(report) {
    for (int i = 0; i < options.instances; ++i) ports_.push_back(FreePort());
    procs_.resize(ports_.size());
  }

  const std::vector<int>& ports() const { return ports_; }
  size_t size() const { return ports_.size(); }

  // Also used for restarts: the new process takes over the slot and the port of the old one, which
  // Stop has already cleared.
  void Launch(size_t i) {
    auto env = BaseEnv();
    env["POSTGRES_CONNECTION_STRING"] = uri_;
    procs_[i] = std::make_unique<ServerProcess>(
        options_.server,
        std::vector<std::string>{"-address", "127.0.0.1:" + std::to_string(ports_[i]),
                                 "-summary-update-interval", "1s", "-log-level", "debug"},
        env);
  }
  // The slot must hold a process, so call this only after Launch.
  bool WaitUntilListening(size_t i) {
    return procs_[i]->WaitForPort(ports_[i], options_.event_timeout);
  }
  // Stops instance `i` with `sig` and takes in what it wrote.
  void Stop(size_t i, int sig) {
    ServerProcess& p = *procs_[i];
    p.Signal(sig);
    const int code = p.Wait(options_.event_timeout);
    // A process can't handle SIGKILL, so its exit code says nothing there. After any other signal
    // the instance is expected to shut down in order and return 0.
    if (sig != SIGKILL && code != 0) {
      Problem("instance " + std::to_string(i) + " exited with " + std::to_string(code) +
              " after signal " + std::to_string(sig) + ":\n" + Tail(p.Stderr()));
    }
    // Read after the wait, so that output written during shutdown is included, and before the
    // reset below discards the process.
    Absorb(i, p.Stderr());
    // The empty slot marks the instance as stopped: StopAll skips it and Stderr returns "" for it.
    procs_[i].reset();
  }
  void StopAll() {
    for (size_t i = 0; i < procs_.size(); ++i) {
      if (procs_[i]) Stop(i, SIGTERM);
    }
  }
  std::string Stderr(size_t i) const { return procs_[i] ? procs_[i]->Stderr() : ""; }

  void Problem(std::string what) { report_.problems.push_back(std::move(what)); }

 private:
  // Keeps the last 2000 bytes, where the reason for an exit usually stands; a text of 2500 bytes
  // loses its first 500.
  static std::string Tail(const std::string& text) {
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }
  // Called once for each stopped process, so the counts add up over restarts. Output of a process
  // that never went through Stop isn't counted, which is why the run ends with StopAll.
  void Absorb(size_t i, const std::string& text) {
    report_.skipped_updates += CountOf(text, "skipped summary update");
    report_.full_recomputes += CountOf(text, "recomputed the whole summary");
    for (const char* bad :
         {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
      // One problem per marker found, however often it occurs in the text.
      if (text.find(bad) != std::string::npos) {
        Problem("instance " + std::to_string(i) + " reported " + bad + ":\n" + Tail(text));
      }
    }
  }

  const InstancesRunOptions& options_;
  const std::string uri_;
  InstancesReport& report_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<ServerProcess>> procs_;
};

}  // namespace

// A run without any stop proves nothing and doesn't hold. Each stop also needs its restart: 3
// SIGKILL and 2 SIGTERM require 5 restarts, so a round broken off after the stop fails here as
// well.
bool InstancesReport::held() const {
  return setup_error.empty() && tally.ok() && overlaps == 0 && summary_compared &&
         summary_mismatches == 0 && used_tokens_incremental == used_tokens_full &&
         problems.empty() && sigkills + sigterms > 0 && restarts == sigkills + sigterms;
}

std::string InstancesReport::Describe() const {
  std::ostringstream s;
  if (!setup_error.empty()) s << "not set up: " << setup_error << "\n";
  s << "seed " << seed << "\n";
  s << "  pings          acknowledged " << tally.acked_pings << ", found " << tally.found_pings
    << ", lost " << tally.lost << "\n";
  s << "  requests       " << tally.requests << " (200: " << tally.acked
    << ", other status: " << tally.failed << ", no reply or 502/504 from nginx: " << tally.no_reply
    << " of which stored " << tally.no_reply_stored << ", unsent: " << tally.unsent << ")\n";
  s << "  not 200        ";
  if (non_200.empty()) s << "none";
  for (const auto& [status, n] : non_200) s << n << " x " << status << "  ";
  s << "\n";
  s << "  longest reply  " << Seconds(longest_reply) << " s\n";
  s << "  instances      " << sigkills << " SIGKILL, " << sigterms << " SIGTERM, " << restarts
    << " restarts; nginx reloaded " << reloads << " times\n";
  s << "  updater        " << computations << " computations noted, " << overlaps
    << " overlapping; " << skipped_updates << " updates skipped (lock held by another), "
    << full_recomputes << " full recomputations\n";
  s << "  summary        ";
  if (summary_compared) {
    s << summary_sessions << " sessions, " << summary_mismatches
      << " rows differ from the full computation; used tokens " << used_tokens_incremental
      << " (full: " << used_tokens_full << ")\n";
  } else {
    s << "not compared\n";
  }
  s << "  load check     " << (tally.ok() ? "ok" : tally.Describe()) << "\n";
  for (const auto& p : problems) s << "  PROBLEM: " << p << "\n";
  s << "  verdict        " << (held() ? "held" : "NOT held") << "\n";
  return s.str();
}

InstancesReport RunInstances(const InstancesRunOptions& options) {
  InstancesReport report;
  // Zero asks for a random seed. The one in use goes into the report, so that the same choices of
  // instances and pauses can be asked for again.
  report.seed = options.seed != 0 ? options.seed : std::random_device{}();
  if (options.nginx.empty()) {
    report.setup_error = "no nginx";
    return report;
  }
  // Declared before the fleet, balancer and load, and therefore destroyed after them: the database
  // outlasts its users.
  auto cluster = PrivateCluster::Start(options.scripts_dir);
  if (!cluster.ok()) {
    report.setup_error = "no private cluster: " + cluster.error().message();
    return report;
  }
  const std::string uri = (*cluster)->Uri();
  Fleet fleet(options, uri, report);
  // All at once: their migrations meet on the empty database.
  for (size_t i = 0; i < fleet.size(); ++i) fleet.Launch(i);
  for (size_t i = 0; i < fleet.size(); ++i) {
    if (!fleet.WaitUntilListening(i)) {
      report.setup_error = "instance " + std::to_string(i) + " did not start:\n" + fleet.Stderr(i);
      return report;
    }
  }
  // The triggers sit on tables in the nalu schema, which the instances' migrations create, so this
  // has to come after they listen. Computations before this point aren't noted.
  if (auto st = QueryColumn(uri, kComputeLogSQL); !st.ok()) {
    report.setup_error = "compute log: " + st.error().message();
    return report;
  }
  auto balancer = Balancer::Start({.nginx = options.nginx, .instance_ports = fleet.ports()});
  if (!balancer.ok()) {
    report.setup_error = balancer.error().message();
    return report;
  }
  Balancer& lb = **balancer;
  // Load begins only once nginx has been told to use every instance, so the first stop hits a
  // complete set.
  for (size_t i = 0; i < fleet.size(); ++i) {
    if (!lb.WaitForMember(i, true, options.event_timeout)) {
      report.setup_error = "instance " + std::to_string(i) + " never ready:\n" + fleet.Stderr(i);
      return report;
    }
  }

  PingLoad load({.port = lb.port(),
                 .clients = options.clients,
                 .cluster = "instances",
                 .behind_proxy = true});
  load.Start();
  std::mt19937 rng(report.seed);
  const auto started = Clock::now();
  bool kill = true;
  // Both conditions must be met before the loop ends. With a duration of 60 s and min_kills of 10,
  // a run that has made 8 stops after 60 s goes on for two more.
  while (Clock::now() - started < options.duration ||
         report.sigkills + report.sigterms < options.min_kills) {
    const uint64_t before = load.Count(Outcome::kAcked);
    // Waits for fresh acknowledgements, counted from this round's start, so each stop hits a
    // service that was shown to work after the previous one.
    if (!WaitFor([&] { return load.Count(Outcome::kAcked) >= before + options.acks_between_kills; },
                 options.event_timeout)) {
      fleet.Problem("no pings acknowledged for " + std::to_string(options.event_timeout.count()) +
                    " s");
      break;
    }
    const size_t i = rng() % fleet.size();
    const uint64_t lost_before = load.Count(Outcome::kNoReply) + load.Count(Outcome::kFailed);
    const auto stopped_at = Clock::now();
    fleet.Stop(i, kill ? SIGKILL : SIGTERM);
    (kill ? report.sigkills : report.sigterms)++;
    // A failure here is noted and the round goes on, as the instance still has to be restarted.
    // With a single instance this works too: its entry turns false even though WriteUpstream
    // doesn't mark it down.
    if (!lb.WaitForMember(i, false, options.event_timeout)) {
      fleet.Problem("nginx kept instance " + std::to_string(i) + " after it stopped");
    }
    const auto dropped_at = Clock::now();
    // The pause lies in [min_pause, max_pause): with 200 and 1000 ms, rng() % 800 gives 200 to 999
    // ms. If the span is zero or negative the pause is min_pause, which also avoids a modulo by
    // zero.
    const auto span = options.max_pause - options.min_pause;
    const auto pause =
        options.min_pause + std::chrono::milliseconds(span.count() > 0 ? rng() % span.count() : 0);
    std::this_thread::sleep_for(pause);
    fleet.Launch(i);
    if (!fleet.WaitUntilListening(i)) {
      fleet.Problem("instance " + std::to_string(i) + " did not restart:\n" + fleet.Stderr(i));
      // Leaves restarts one short of the stops, and the checks below still run on what was stored.
      break;
    }
    ++report.restarts;
    if (!lb.WaitForMember(i, true, options.event_timeout)) {
      fleet.Problem("nginx did not take instance " + std::to_string(i) + " back");
    }
    if (options.progress) {
      std::ostringstream line;
      line << "  " << (kill ? "SIGKILL" : "SIGTERM") << " instance " << i << ": out of nginx after "
           << Seconds(dropped_at - stopped_at) << " s, restarted after a pause of "
           << Seconds(pause) << " s, back in nginx after " << Seconds(Clock::now() - stopped_at)
           << " s; " << load.Count(Outcome::kNoReply) + load.Count(Outcome::kFailed) - lost_before
           << " replies other than 200 meanwhile, " << load.Count(Outcome::kAcked)
           << " requests acknowledged so far";
      options.progress(line.str());
    }
    // Alternates the signals, starting with SIGKILL, so two rounds cover both an abrupt and an
    // orderly stop.
    kill = !kill;
  }
  // The load must end before the database time is taken below, otherwise later pings could miss
  // the computation being waited for.
  load.Stop();
  report.longest_reply = load.max_latency();
  // Read before the instances are shut down, so reloads caused by StopAll don't count.
  report.reloads = lb.reloads();

  // A computation that started after the last client request ended and
  // found no notes left covers every stored ping.
  const std::string stopped_db = Scalar(uri, "SELECT clock_timestamp()::text");
  // The instances must still be running here, since they do the computing.
  if (!WaitFor(
          [&] {
            return Scalar(uri, "SELECT EXISTS (SELECT 1 FROM public.compute_log WHERE started > '" +
                                   stopped_db +
                                   "') AND NOT EXISTS (SELECT 1 FROM nalu.summary_changes)") == "t";
          },
          options.event_timeout)) {
    fleet.Problem("no summary computation covered the last pings");
  }
  // Brings in the logs of the remaining processes, and leaves no instance that could change the
  // summary while it is being checked.
  fleet.StopAll();
  if (Scalar(uri, "SELECT count(*) FROM nalu.summary_changes") != "0") {
    fleet.Problem("pings were stored after the last computation (a killed instance's session?)");
  }

  // The cluster name has to match the one given to PingLoad above.
  auto ids = QueryColumn(
      uri, "SELECT session_id FROM nalu.session_features WHERE cluster_id = 'instances'");
  if (!ids.ok()) {
    fleet.Problem("reading the stored pings: " + ids.error().message());
  } else {
    report.tally = load.Check(*ids);
  }
  for (const auto& [reply, n] : report.tally.failures) {
    // The key starts with the status, and atoi reads just that number, so different replies with
    // one status are summed. Text without a leading number lands under 0.
    report.non_200[std::atoi(reply.c_str())] += n;
  }
  // The log has one row per transaction, as xid is its primary key and a repeated end only moves
  // the row's end time.
  report.computations =
      std::strtoull(Scalar(uri, "SELECT count(*) FROM public.compute_log").c_str(), nullptr, 10);
  // Each pair counts once, through a.xid < b.xid. Spans 1.0 to 2.0 and 1.5 to 2.5 overlap; 1.0 to
  // 2.0 and 2.0 to 3.0 only touch and don't count.
  const std::string overlaps = Scalar(uri, kOverlapsSQL);
  report.overlaps = std::strtoull(overlaps.c_str(), nullptr, 10);
  // strtoull turns an empty answer into 0, which would otherwise pass as "no overlaps".
  if (overlaps.empty()) fleet.Problem("the compute log could not be read");
  // The comparison below calls update_summary once per row of this table. Without a row nothing
  // would be recomputed, and the summary would be compared with itself and match.
  if (Scalar(uri, "SELECT count(*) FROM nalu.summary_state") != "1") {
    fleet.Problem("no summary state: nothing was ever computed");
  }
  // Runs after StopAll, so the incremental result is final. A row whose values differ counts as
  // two mismatches, one from each side of the EXCEPT ALL.
  auto compared = QueryColumn(uri, kCompareSQL);
  if (!compared.ok() || compared->size() != 1) {
    fleet.Problem("comparing with the full computation: " +
                  (compared.ok() ? std::string("no result") : compared.error().message()));
  } else {
    // The row holds four numbers: "120 0 45 45" means 120 sessions, no mismatches and 45 used
    // tokens by both computations.
    std::istringstream in((*compared)[0]);
    in >> report.summary_sessions >> report.summary_mismatches >> report.used_tokens_incremental >>
        report.used_tokens_full;
    // A missing or unreadable number leaves this false, and held() then fails instead of trusting
    // partly filled fields.
    report.summary_compared = !in.fail();
    // Two empty summaries would agree as well, so an empty one is reported as a problem.
    if (report.summary_sessions == 0) fleet.Problem("the summary holds no sessions");
  }
  return report;
}

}  // namespace nalu::testing
