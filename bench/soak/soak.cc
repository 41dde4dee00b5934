// The long form of the fault suite, against the built server and a private
// PostgreSQL cluster (bench/soak/run builds both and calls this):
//   1. faults under load: 32 clients post pings with unique ids while the
//      service is stopped by SIGTERM and started again, the database is
//      stopped and started, and clients go away in the middle of a request,
//      a listing and an export; then every acknowledged ping must be in the
//      database and nothing refused or unsent may be;
//   2. /version's p99 with and without a concurrent export, in the same run;
//   3. resident memory after start, after ingesting N pings (1M in the long
//      form) and after M exports (100), and once idle again.
// It prints what it held and exits 1 when anything was lost or a goal missed.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/load_client.h"
#include "support/private_cluster.h"
#include "support/server_process.h"

namespace nalu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Flags {
  std::string server;
  std::string scripts;
  // Budget for the timed phases: half goes to the faults and a tenth to the p99 comparison, so 420
  // gives 210 s and 42 s. The memory phase is sized by pings and exports, and from 300 up it takes
  // its long form.
  int seconds = 420;
  int clients = 32;
};

double MiB(long kib) { return kib / 1024.0; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The service as a child process on a fixed port and database.
class Service {
 public:
  Service(const Flags& flags, int port, std::string uri, std::vector<std::string> args = {})
      : flags_(flags), port_(port), uri_(std::move(uri)), args_(std::move(args)) {}

  // May be called again after Stop: each call launches a new process with the same port, database
  // and arguments, so clients find the restarted service at the same address. False means the port
  // did not open within 60 s.
  bool Start() {
    auto env = BaseEnv();
    env["POSTGRES_CONNECTION_STRING"] = uri_;
    std::vector<std::string> args = {"-address", "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), args_.begin(), args_.end());
    proc_ = std::make_unique<ServerProcess>(flags_.server, args, env);
    if (proc_->WaitForPort(port_, 60s)) return true;
    std::fprintf(stderr, "soak: the service did not start:\n%s\n", proc_->Stderr().c_str());
    return false;
  }

  // SIGTERM; the exit status (-1: killed after 15 s) and how long it took.
  int Stop(Clock::duration* took) {
    const auto start = Clock::now();
    proc_->Signal(SIGTERM);
    int status = proc_->Wait(15s);
    *took = Clock::now() - start;
    stderr_ += proc_->Stderr();
    return status;
  }

  pid_t pid() const { return proc_->pid(); }
  // Standard error of every run so far, the current one included.
  std::string Stderr() const { return stderr_ + (proc_ ? proc_->Stderr() : ""); }

 private:
  // A reference, so the Flags must outlive the Service. Here they belong to the Soak object, whose
  // methods hold each Service as a local.
  const Flags& flags_;
  const int port_;
  const std::string uri_;
  const std::vector<std::string> args_;
  std::unique_ptr<ServerProcess> proc_;
  std::string stderr_;
};

// Statements of the service that clients left behind: busy ones other than
// the pings' inserts and the summary updater's work.
std::vector<std::string> LeftBehind(const std::string& uri, const std::string& db,
                                    Clock::duration timeout, Clock::duration* took) {
  const auto start = Clock::now();
  std::vector<std::string> left;
  for (;;) {
    // Cleared on every poll, so the result holds just the statements seen by the last one, not
    // those that ended in between.
    left.clear();
    auto busy = BusyQueries(uri, db);
    if (busy.ok()) {
      for (auto& q : *busy) {
        // The load keeps posting while clients disconnect, so inserts are running anyway and say
        // nothing about the client that left. The same goes for the updater's statements below,
        // which run on a timer.
        if (q.find("INSERT INTO nalu.session_features") != std::string::npos) continue;
        if (q.find("update_summary") != std::string::npos) continue;
        if (q.find("update_usages_summary") != std::string::npos) continue;
        left.push_back(q);
      }
    }
    // Tested after a poll, so the database is asked at least once whatever the timeout. An empty
    // result ends the wait early, and took then tells how long the statements lasted.
    if (left.empty() || Clock::now() - start >= timeout) break;
    std::this_thread::sleep_for(50ms);
  }
  *took = Clock::now() - start;
  return left;
}

// Filled by Faults, P99 and Memory in turn and read by Report once all three are done.
struct Figures {
  // Faults.
  int sigterm_restarts = 0, bad_exits = 0;
  // The braces matter here and for the other durations: without them the value would be
  // uninitialized, and the std::max updates need to start from zero.
  Clock::duration max_shutdown{};
  int db_restarts = 0, not_recovered = 0;
  Clock::duration max_recovery{};
  std::map<std::string, int> disconnects;
  int left_behind = 0;  // disconnects after which a query ran on for over 5 s
  Clock::duration max_left{};
  LoadTally tally;
  uint64_t wrong_failures = 0;  // 500s without the storage's message
  Clock::duration max_latency{};
  // p99.
  double p99_alone = 0, p99_export = 0;
  size_t samples_alone = 0, samples_export = 0;
  int exports_during_p99 = 0;
  // Memory.
  uint64_t mem_pings = 0;
  int mem_exports = 0;
  uint64_t mem_export_bytes = 0;
  // All in KiB as StatusKiB returns them; Report converts them with MiB.
  long rss_start = 0, rss_ingest = 0, rss_exports = 0, rss_idle = 0, rss_peak = 0;
};

// The phases share one cluster and one port, and each stops its own Service before the next takes
// the port. Faults must come first: it sets has_export_, which the later phases use to pick their
// target, and it leaves the pings in the database that P99 then exports.
class Soak {
 public:
  explicit Soak(Flags flags) : flags_(std::move(flags)) {}

  // Returns 2 when a phase could not be carried out, without a report; otherwise Report's 0 or 1.
  int Run() {
    auto cluster = PrivateCluster::Start(flags_.scripts);
    if (!cluster.ok()) {
      std::fprintf(stderr, "soak: %s\n", cluster.error().message().c_str());
      return 2;
    }
    cluster_ = std::move(*cluster);
    port_ = FreePort();
    const auto start = Clock::now();
    // The default of 420 s takes the long form, 1,000,000 pings and 100 exports; --seconds 120
    // takes 100,000 and 10.
    const bool long_form = flags_.seconds >= 300;
    std::fprintf(stderr, "soak: faults under load for %.0f s\n", flags_.seconds * 0.5);
    if (!Faults(flags_.seconds * 0.5)) return 2;
    std::fprintf(stderr, "soak: /version p99 with and without an export\n");
    if (!P99(flags_.seconds * 0.1)) return 2;
    std::fprintf(stderr, "soak: memory\n");
    if (!Memory(long_form ? 1000000 : 100000, long_form ? 100 : 10)) return 2;
    return Report(Clock::now() - start);
  }

 private:
  // Whether /usage/export is served (it came later than the listing).
  bool HasExport() {
    // Any status but 404 counts as served. HEAD asks for the status without having the whole
    // export sent.
    return StatusOf(Exchange(port_, MakeRequest("HEAD", "/usage/export", {}, true))) != 404;
  }
  std::string ExportTarget() { return has_export_ ? "/usage/export" : "/usage/features"; }

  bool Faults(double seconds) {
    const std::string uri = cluster_->Uri();
    // The updater runs often enough to meet the database outages.
    Service service(flags_, port_, uri, {"-summary-update-interval", "10s"});
    if (!service.Start()) return false;
    // Needs a running service, and must be known before the first disconnect round, which skips
    // the export kind without it.
    has_export_ = HasExport();
    PingLoad load({.port = port_, .clients = flags_.clients, .cluster = "soak"});
    load.Start();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    int round = 0;
    while (Clock::now() < end) {
      // Load runs undisturbed between faults. A phase of 210 s pauses 8.75 s each time; one of 30
      // s would get 1.25 s, so the floor of 5 s applies.
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(5.0, seconds / 24)));
      // The three faults take turns in a fixed order. The end time is checked only between rounds,
      // so a round that has begun is finished.
      switch (round++ % 3) {
        case 0: {  // SIGTERM and start again
          Clock::duration took;
          int status = service.Stop(&took);
          ++f_.sigterm_restarts;
          if (status != 0) ++f_.bad_exits;
          f_.max_shutdown = std::max(f_.max_shutdown, took);
          // Nothing listens on the port for this half second, so the clients also meet refused
          // connections.
          std::this_thread::sleep_for(500ms);
          if (!service.Start()) return false;
          break;
        }
        case 1: {  // the database stopped for two seconds
          if (!cluster_->Stop().ok()) return false;
          std::this_thread::sleep_for(2s);
          // Counted while the database is still down, as the base for the recovery check: from
          // 5000 the service must reach 5100 acknowledged requests.
          const uint64_t acked = load.Count(Outcome::kAcked);
          if (auto st = cluster_->Restart(); !st.ok()) {
            std::fprintf(stderr, "soak: %s\n", st.error().message().c_str());
            return false;
          }
          // Recovery is timed from the moment the database is back, so the two seconds of outage
          // and the restart are not charged to the service.
          const auto up = Clock::now();
          ++f_.db_restarts;
          if (!WaitFor([&] { return load.Count(Outcome::kAcked) >= acked + 100; }, 60s)) {
            ++f_.not_recovered;
          }
          // Also updated when the wait gave up, so a service that did not recover shows as about
          // 60 s here besides being counted above.
          f_.max_recovery = std::max(f_.max_recovery, Clock::now() - up);
          break;
        }
        case 2:
          Disconnects(uri);
          break;
      }
    }
    // The clients stop first, so the final shutdown is not mixed with their requests. The ids are
    // then read straight from the database, which stays up after the service has ended.
    load.Stop();
    Clock::duration took;
    // The final stop has no start after it but is counted with the others, so its exit status and
    // duration are judged by the same limits.
    ++f_.sigterm_restarts;
    if (service.Stop(&took) != 0) ++f_.bad_exits;
    f_.max_shutdown = std::max(f_.max_shutdown, took);
    auto ids = QueryColumn(uri,
                           "SELECT session_id FROM nalu.session_features WHERE cluster_id = "
                           "'soak'");
    if (!ids.ok()) {
      std::fprintf(stderr, "soak: %s\n", ids.error().message().c_str());
      return false;
    }
    f_.tally = load.Check(*ids);
    for (const auto& [reply, n] : f_.tally.failures) {
      // During an outage the service is expected to answer with exactly this status and message.
      // Every other failure reply adds its count here and makes Report fail the run.
      if (!reply.starts_with("500 failed to store feature usage data: ")) f_.wrong_failures += n;
    }
    f_.max_latency = load.max_latency();
    updater_failures_ = Count(service.Stderr(), "msg=\"failed to update summary: ");
    return true;
  }

  // Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  // Clients that go away mid-request, mid-listing and mid-export, each
  // followed by a wait for their statements to end.
  void Disconnects(const std::string& uri) {
    // Announces 2000 body bytes but carries 934, 34 of JSON and 900 spaces, so the service is
    // still waiting for the rest when the client closes.
    const std::string half =
        "POST /usage/features HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n"
        "[{\"clusterId\":\"half\",\"features\":1}" +
        std::string(900, ' ');
    struct Kind {
      const char* name;
      std::string request;
      // Byte limits for what is sent and then read before closing. SIZE_MAX sends the whole
      // request, a read of 0 leaves before any reply is taken, and 64 << 10 leaves after 65536
      // bytes of it.
      size_t send, read;
    } kinds[] = {
        {"half a body", half, half.size(), 0},
        {"listing", MakeRequest("GET", "/usage/features"), SIZE_MAX, 64 << 10},
        {"listing before a byte", MakeRequest("GET", "/usage/features"), SIZE_MAX, 0},
        {"export", MakeRequest("GET", "/usage/export"), SIZE_MAX, 64 << 10},
    };
    for (const auto& k : kinds) {
      // The name is a plain pointer, so it is wrapped in a string_view to compare the text and not
      // the addresses.
      if (!has_export_ && std::string_view(k.name) == "export") continue;
      for (int i = 0; i < 3; ++i) {
        SendSomeReadSomeAndClose(port_, k.request, k.send, k.read);
        ++f_.disconnects[k.name];
        Clock::duration took;
        auto left = LeftBehind(uri, "postgres", 5s, &took);
        // Recorded before the longer wait below overwrites took, so the maximum stays near 5 s
        // even for a statement that runs on for a minute.
        f_.max_left = std::max(f_.max_left, took);
        if (!left.empty()) {
          ++f_.left_behind;
          // Let it end before the next one, so each counts on its own.
          LeftBehind(uri, "postgres", 120s, &took);
        }
      }
    }
  }

  // Measures both cases in alternating slices, three of each, so that a slow drift of the machine
  // affects both and not just the one measured last.
  bool P99(double seconds) {
    Service service(flags_, port_, cluster_->Uri());
    if (!service.Start()) return false;
    const std::string version = MakeRequest("POST", "/version", R"({"major":3,"minor":6})");
    std::vector<double> alone, with_export;
    // Six slices share the budget: 42 s gives 7 s each. Short runs still get 2 s a slice.
    const auto slice = std::chrono::duration<double>(std::max(2.0, seconds / 6));
    for (int round = 0; round < 3; ++round) {
      for (bool exporting : {false, true}) {
        std::atomic<bool> stop{false};
        std::thread exporter;
        if (exporting) {
          exporter = std::thread([&] {
            HttpClient http(port_, 600s);
            // The flag is checked only between exports, so the join below waits for the export in
            // progress to finish, and that one is counted too.
            while (!stop) {
              http.RoundTrip(MakeRequest("GET", ExportTarget()), false);
              // A plain int is enough: at most one exporter runs at a time, and it is joined
              // before the next starts or the count is read.
              ++f_.exports_during_p99;
            }
          });
          std::this_thread::sleep_for(200ms);  // the export under way
        }
        HttpClient http(port_, 30s);
        auto& into = exporting ? with_export : alone;
        for (auto end = Clock::now() + slice; Clock::now() < end;) {
          HttpReply r = http.RoundTrip(version);
          // Failed requests are left out, as a quick error would pull the percentile down.
          if (r.status == 200) into.push_back(Ms(r.latency).count());
        }
        stop = true;
        if (exporter.joinable()) exporter.join();
      }
    }
    f_.samples_alone = alone.size();
    f_.samples_export = with_export.size();
    f_.p99_alone = Percentile(alone, 0.99);
    f_.p99_export = Percentile(with_export, 0.99);
    Clock::duration took;
    service.Stop(&took);
    return true;
  }

  bool Memory(uint64_t pings, int exports) {
    // A database of its own keeps the pings of the fault phase out of the time span and the
    // exports below.
    if (!QueryColumn(cluster_->Uri(), "CREATE DATABASE soakmem").ok()) return false;
    Service service(flags_, port_, cluster_->Uri("soakmem"));
    if (!service.Start()) return false;
    // Lets the start-up work settle, as the next reading is the baseline for the growth that
    // Report judges.
    std::this_thread::sleep_for(1s);
    f_.rss_start = StatusKiB(service.pid());
    PingLoad load(
        {.port = port_, .clients = flags_.clients, .pings_per_request = 50, .cluster = "mem"});
    load.Start();
    // Counts requests of 50 pings each, so 1,000,000 pings need 20,000 acknowledgements. The wait
    // may run out after 30 minutes; the phase then goes on with what was stored.
    WaitFor([&] { return load.Count(Outcome::kAcked) * 50 >= pings; }, 1800s);
    load.Stop();
    // Counted again after Stop, since requests in flight when the target was reached may have been
    // acknowledged as well.
    f_.mem_pings = load.Count(Outcome::kAcked) * 50;
    f_.rss_ingest = StatusKiB(service.pid());
    // Each export covers a tenth of the ingest's time span in turn, so that
    // a hundred of them fit the run on two cores (about 100k pings each in
    // the long form).
    auto span = QueryColumn(cluster_->Uri("soakmem"),
                            "SELECT extract(epoch FROM min(time))::bigint || ' ' || "
                            "extract(epoch FROM max(time))::bigint FROM nalu.session_features");
    long first = 0, last = 0;
    if (span.ok() && !span->empty()) std::sscanf((*span)[0].c_str(), "%ld %ld", &first, &last);
    // Rounds the inclusive number of seconds up to tenths, so that ten windows reach the last
    // ping. From 1000 to 1094 is 95 seconds: (94 + 10) / 10 = 10, and the windows run from
    // 1000-1009 to 1090-1099.
    const long tenth = std::max(1L, (last - first + 10) / 10);
    std::fprintf(stderr, "soak: memory: %lu pings ingested, %d exports\n", f_.mem_pings, exports);
    HttpClient http(port_, 600s);
    for (int i = 0; i < exports; ++i) {
      // After ten exports the windows start over. With first 1000 and a tenth of 10, export 13
      // asks for 1030 to 1039; the end is one less than the next start, so neighbouring windows
      // don't overlap.
      const long from = first + (i % 10) * tenth;
      const std::string target = ExportTarget() + "?start=" + std::to_string(from) +
                                 "&end=" + std::to_string(from + tenth - 1);
      HttpReply r = http.RoundTrip(MakeRequest("GET", target), false);
      if (r.status == 200) {
        ++f_.mem_exports;
        f_.mem_export_bytes += r.body_bytes;
      }
    }
    f_.rss_exports = StatusKiB(service.pid());
    // A pause without requests, so that the idle reading shows what the service keeps and not what
    // the last export was still using.
    std::this_thread::sleep_for(2s);
    f_.rss_idle = StatusKiB(service.pid());
    // VmHWM is the kernel's high-water mark of resident memory for the process. It has to be read
    // before Stop, while the process still exists.
    f_.rss_peak = StatusKiB(service.pid(), "VmHWM");
    Clock::duration took;
    service.Stop(&took);
    return true;
  }

  // Prints every figure first and collects the missed goals on the way, so one failure does not
  // hide the others. The verdict holds only if that list stays empty.
  int Report(Clock::duration total) {
    const LoadTally& t = f_.tally;
    std::vector<std::string> missed;
    std::printf("soak: %.0f s, %d clients, %u cores\n", Seconds(total), flags_.clients,
                std::thread::hardware_concurrency());
    std::printf("  requests            %lu (acked %lu, failed %lu, no reply %lu, unsent %lu)\n",
                t.requests, t.acked, t.failed, t.no_reply, t.unsent);
    std::printf("  acknowledged pings  %lu\n", t.acked_pings);
    std::printf("  pings found         %lu (%lu of requests without a reply)\n", t.found_pings,
                t.no_reply_stored);
    int disconnects = 0;
    std::string kinds;
    for (const auto& [k, n] : f_.disconnects) {
      disconnects += n;
      kinds += (kinds.empty() ? "" : ", ") + k + " " + std::to_string(n);
    }
    std::printf(
        "  faults injected     SIGTERM restarts %d, database restarts %d, client "
        "disconnects %d (%s)\n",
        f_.sigterm_restarts, f_.db_restarts, disconnects, kinds.c_str());
    std::printf(
        "  lost                %lu (stored after a failure %lu, stored unsent %lu, partly "
        "stored %lu, duplicates %lu, unknown %lu)\n",
        t.lost, t.stored_after_failure, t.stored_unsent, t.partial, t.duplicates, t.unknown);
    if (!t.ok()) missed.push_back("pings lost or wrongly stored");
    std::printf("  shutdowns           longest %.2f s, exits other than 0: %d\n",
                Seconds(f_.max_shutdown), f_.bad_exits);
    // A process that had to be killed reports -1 and so counts among the bad exits; a clean exit
    // that took over 7 s misses the goal too.
    if (f_.bad_exits > 0 || f_.max_shutdown > 7s) missed.push_back("shutdown");
    std::printf(
        "  database outages    500s with the storage's message %lu, other failures %lu, "
        "longest reply %.2f s, recovered after at most %.2f s (not recovered: %d), "
        "updater failures logged %d\n",
        t.failed - f_.wrong_failures, f_.wrong_failures, Seconds(f_.max_latency),
        Seconds(f_.max_recovery), f_.not_recovered, updater_failures_);
    if (f_.wrong_failures > 0 || f_.not_recovered > 0 || f_.max_latency > 15s) {
      missed.push_back("database outage");
    }
    std::printf(
        "  disconnects         statements gone after at most %.2f s; left running over "
        "5 s: %d\n",
        Seconds(f_.max_left), f_.left_behind);
    if (f_.left_behind > 0) missed.push_back("statements left behind by clients that went away");
    const double ratio = f_.p99_alone > 0 ? f_.p99_export / f_.p99_alone : 0;
    std::printf(
        "  /version p99        alone %.3f ms (%zu), during %s %.3f ms (%zu, %d %s); "
        "ratio %.2f (goal <= 2)\n",
        f_.p99_alone, f_.samples_alone, has_export_ ? "exports" : "listings", f_.p99_export,
        f_.samples_export, f_.exports_during_p99,
        has_export_ ? "exports" : "listings (no /usage/export in this build)", ratio);
    // With 0.4 ms alone, 0.7 ms during exports is a ratio of 1.75 and holds, while 0.9 ms is 2.25
    // and misses.
    if (ratio > 2) missed.push_back("/version p99 during an export");
    // Compares idle with start, not with the peak, so memory used for a while and given back is
    // not held against the service. From 30720 to 38912 KiB is +8.0 MiB; the figure can be
    // negative, hence the sign in the format.
    const double grown = MiB(f_.rss_idle - f_.rss_start);
    std::printf(
        "  memory (VmRSS)      after start %.1f MiB, after %lu pings %.1f MiB, after %d "
        "%s (%.0f MiB sent) %.1f MiB, idle %.1f MiB: %+.1f MiB (goal <= 10); peak %.1f "
        "MiB\n",
        MiB(f_.rss_start), f_.mem_pings, MiB(f_.rss_ingest), f_.mem_exports,
        has_export_ ? "exports" : "listings", f_.mem_export_bytes / 1048576.0, MiB(f_.rss_exports),
        MiB(f_.rss_idle), grown, MiB(f_.rss_peak));
    if (grown > 10) missed.push_back("memory");
    if (missed.empty()) {
      std::printf("  verdict             held\n");
      return 0;
    }
    std::string list;
    for (const auto& m : missed) list += (list.empty() ? "" : "; ") + m;
    std::printf("  verdict             NOT held: %s\n", list.c_str());
    if (!t.failures.empty()) {
      std::printf("  failure replies:\n");
      for (const auto& [reply, n] : t.failures) {
        // Just the first line of a reply is shown; without a newline, find gives npos and substr
        // keeps the whole text.
        std::string line = reply.substr(0, reply.find('\n'));
        std::printf("    %lu x %s\n", n, line.c_str());
      }
    }
    return 1;
  }

  const Flags flags_;
  std::unique_ptr<PrivateCluster> cluster_;
  int port_ = 0;
  bool has_export_ = false;
  int updater_failures_ = 0;
  Figures f_;
};

}  // namespace
}  // namespace nalu::testing

int main(int argc, char** argv) {
  nalu::testing::Flags flags;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--server") {
      flags.server = value;
    } else if (name == "--scripts") {
      flags.scripts = value;
    } else if (name == "--seconds") {
      flags.seconds = std::atoi(value.c_str());
    } else if (name == "--clients") {
      flags.clients = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "soak: unknown flag %s\n", name.c_str());
      return 2;
    }
  }
  if (flags.server.empty() || flags.scripts.empty()) {
    std::fprintf(stderr, "usage: soak --server BINARY --scripts DIR [--seconds N] [--clients N]\n");
    return 2;
  }
  // The faults close connections under the clients all the time. With SIGPIPE ignored, a write to
  // such a connection fails with an error instead of ending the soak.
  signal(SIGPIPE, SIG_IGN);
  return nalu::testing::Soak(std::move(flags)).Run();
}
