// Requests that try to take the service down, measured against their goals
// (bench/hostile/run builds the server and calls this):
//   1. one POST of a large body of empty reports ([{},{},...]): the growth of
//      the peak resident memory against the body size (goal: at most twice
//      the body plus 64 MiB), what is still held afterwards (goal: within
//      16 MiB of before), and the longest wait of small requests sent
//      meanwhile on every worker (goal: under 1 s; baseline: the same
//      requests without the POST);
//   2. stalled readers of the export and the listing: POST /usage/features
//      p99 with them against the same load without them (goal: under
//      250 ms), summaries answered, the updater's longest gap between two
//      updates against its interval, and whether the send time-out ended
//      every stalled stream;
//   3. connections holding an unfinished header with max-connections set
//      (goal: within 1.2 GB), and idle keep-alive connections that sent a
//      large header once (goal: at most 16 KiB each).
// It prints its figures and exits 1 when a goal is missed.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/load_client.h"
#include "support/pg_process.h"
#include "support/private_cluster.h"
#include "support/server_process.h"

namespace nalu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Flags {
  std::string server;
  std::string scripts;
  size_t body_mib = 64;
  int stalled = 50;  // readers of each kind
  int conns = 10000;
  int cap = 1000;
  size_t header_kib = 1023;  // just under the 1 MiB header limit
  int idle = 5000;
  int rows = 300000;
  std::string send_timeout = "10s";
  int only = 0;  // 0: every scenario; otherwise just that one
};

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Resets the peak resident size (VmHWM) of `pid` to its current size.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

bool goals_met = true;
void Goal(bool met, const char* what) {
  std::printf("  %-60s %s\n", what, met ? "met" : "MISSED");
  if (!met) goals_met = false;
}

class Service {
 public:
  Service(const Flags& flags, std::string uri, std::vector<std::string> args) {
    port_ = FreePort();
    auto env = BaseEnv();
    env["POSTGRES_CONNECTION_STRING"] = uri;
    std::vector<std::string> all = {"-address", "127.0.0.1:" + std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    proc_ = std::make_unique<ServerProcess>(flags.server, all, env);
    ok_ = proc_->WaitForPort(port_, 60s);
    if (!ok_) std::fprintf(stderr, "hostile: no server:\n%s\n", proc_->Stderr().c_str());
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  long Rss() const { return StatusKiB(pid()); }
  std::string Stderr() const { return proc_->Stderr(); }

 private:
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<ServerProcess> proc_;
};

// Small requests on several keep-alive connections (so every worker has
// some), each timed, until stopped.
class Probes {
 public:
  Probes(int port, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, port] {
        HttpClient http(port, 60s);
        while (!stop_) {
          auto start = Clock::now();
          http.RoundTrip(MakeRequest("GET", "/healthz"));
          double ms = Ms(Clock::now() - start);
          std::lock_guard<std::mutex> lock(mu_);
          max_ms_ = std::max(max_ms_, ms);
          std::this_thread::sleep_for(20ms);
        }
      });
    }
  }
  ~Probes() { Stop(); }
  double Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    return max_ms_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  double max_ms_ = 0;
};

bool LargeBody(const Flags& f, const std::string& uri) {
  std::printf("1. POST of %zu MiB of empty reports\n", f.body_mib);
  Service s(f, uri, {"-summary-update-interval", "1h"});
  if (!s.ok()) return false;
  std::string body = "[{}";
  const size_t size = f.body_mib << 20;
  body.reserve(size + 4);
  while (body.size() + 4 < size) body += ",{}";
  body += "]";
  const std::string request = MakeRequest("POST", "/usage/features", body);
  body.clear();
  body.shrink_to_fit();
  // Warm up with a small body, then the baseline wait of the probes.
  RawHttp(s.port(), MakeRequest("POST", "/usage/features", "[{}]", true));
  double baseline_ms;
  {
    Probes p(s.port(), 4);
    std::this_thread::sleep_for(3s);
    baseline_ms = p.Stop();
  }
  std::this_thread::sleep_for(1s);
  const long before = s.Rss();
  ResetPeak(s.pid());
  double during_ms;
  int status;
  Clock::duration took;
  {
    Probes p(s.port(), 4);
    auto start = Clock::now();
    HttpClient http(s.port(), 600s);
    status = http.RoundTrip(request).status;
    took = Clock::now() - start;
    during_ms = p.Stop();
  }
  const long peak = StatusKiB(s.pid(), "VmHWM");
  std::this_thread::sleep_for(2s);
  const long after = s.Rss();
  const double body_mib = static_cast<double>(request.size()) / (1 << 20);
  std::printf("  status %d after %.1f s\n", status, Ms(took) / 1000);
  std::printf(
      "  resident %.1f MiB before, peak %.1f MiB (+%.1f MiB = %.2f x body), %.1f MiB after "
      "(%+.1f MiB)\n",
      MiB(before), MiB(peak), MiB(peak - before), MiB(peak - before) / body_mib, MiB(after),
      MiB(after - before));
  std::printf("  longest small request: %.1f ms during, %.1f ms baseline (ratio %.1f)\n", during_ms,
              baseline_ms, during_ms / std::max(baseline_ms, 0.001));
  Goal(status == 200, "answered 200");
  Goal(MiB(peak - before) <= 2 * body_mib + 64, "peak growth <= 2 x body + 64 MiB");
  Goal(MiB(after - before) <= 16, "held afterwards within 16 MiB of before");
  Goal(during_ms < 1000, "no request waits 1 s meanwhile");
  return true;
}

bool StalledReaders(const Flags& f, const std::string& uri) {
  std::printf("2. %d stalled export and %d stalled listing readers (send-timeout %s)\n", f.stalled,
              f.stalled, f.send_timeout.c_str());
  Service s(f, uri, {"-summary-update-interval", "2s", "-send-timeout", f.send_timeout});
  if (!s.ok()) return false;
  if (!QueryColumn(uri,
                   "DROP TABLE IF EXISTS public.update_log CASCADE; DROP FUNCTION IF EXISTS "
                   "public.note_update() CASCADE;" +
                       std::string(kUpdateLogSQL) + "; SELECT 1")
           .ok() ||
      !QueryColumn(uri,
                   "INSERT INTO nalu.session_features (cluster_id, app_instance_id, session_id, "
                   "component, feature_mask, time, stats) SELECT 'seed', 'i' || (g % 100), "
                   "md5(g::text), 'viewer', 524288, now() - g * interval '1 second', "
                   "jsonb_build_object('k', md5((g * 7)::text) || md5((g * 13)::text)) FROM "
                   "generate_series(1, " +
                       std::to_string(f.rows) + ") g; SELECT 1")
           .ok()) {
    std::fprintf(stderr, "hostile: seeding failed\n");
    return false;
  }
  // Pings from 8 clients, one per request, each timed.
  auto measure = [&](Clock::duration how_long, int* summaries_ok, int* summaries) {
    std::vector<double> ms;
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        HttpClient http(s.port(), 30s);
        for (int i = 0; !stop; ++i) {
          std::string body = R"([{"clusterId":"bench","sessionId":"b)" + std::to_string(c) + "-" +
                             std::to_string(i) + R"(","features":1}])";
          auto start = Clock::now();
          auto r = http.RoundTrip(MakeRequest("POST", "/usage/features", body));
          double d = Ms(Clock::now() - start);
          if (r.status != 200) d = 1e6;  // a failure counts as unbounded
          std::lock_guard<std::mutex> lock(mu);
          ms.push_back(d);
        }
      });
    }
    const auto end = Clock::now() + how_long;
    HttpClient http(s.port(), 30s);
    while (Clock::now() < end) {
      ++*summaries;
      if (http.RoundTrip(MakeRequest("GET", "/usage/summary/day")).status == 200) ++*summaries_ok;
      std::this_thread::sleep_for(500ms);
    }
    stop = true;
    for (auto& t : clients) t.join();
    return ms;
  };
  int base_ok = 0, base_n = 0;
  auto baseline = measure(10s, &base_ok, &base_n);
  const auto stall_start = Clock::now();
  const double stall_start_epoch =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::unique_ptr<StalledReader>> readers;
  for (int i = 0; i < f.stalled; ++i) {
    readers.push_back(
        std::make_unique<StalledReader>(s.port(), MakeRequest("GET", "/usage/export", {}, true)));
    readers.push_back(
        std::make_unique<StalledReader>(s.port(), MakeRequest("GET", "/usage/features", {}, true)));
  }
  int stall_ok = 0, stall_n = 0;
  auto stalled = measure(15s, &stall_ok, &stall_n);
  // Every stalled stream must end by itself.
  int ended = 0;
  for (auto& r : readers) ended += r->Closed(180s) ? 1 : 0;
  const double all_ended_s = Ms(Clock::now() - stall_start) / 1000;
  auto gaps = QueryColumn(uri,
                          "SELECT coalesce(max(d), 0) FROM (SELECT at - lag(at) OVER (ORDER BY at) "
                          "AS d FROM public.update_log WHERE at > " +
                              std::to_string(stall_start_epoch) + ") x");
  const double max_gap = gaps.ok() ? std::atof((*gaps)[0].c_str()) : -1;
  const double p99_base = Percentile(baseline, 0.99), p99_stalled = Percentile(stalled, 0.99);
  std::printf(
      "  POST p99 %.1f ms with the readers, %.1f ms without (ratio %.2f; %zu and %zu "
      "requests)\n",
      p99_stalled, p99_base, p99_stalled / std::max(p99_base, 0.001), stalled.size(),
      baseline.size());
  std::printf("  summaries answered 200: %d of %d with the readers, %d of %d without\n", stall_ok,
              stall_n, base_ok, base_n);
  std::printf("  updater: longest gap %.1f s between updates for an interval of 2 s\n", max_gap);
  std::printf("  stalled streams ended: %d of %zu, the last %.1f s after they began\n", ended,
              readers.size(), all_ended_s);
  Goal(p99_stalled < 250, "POST /usage/features p99 < 250 ms with stalled readers");
  Goal(stall_ok == stall_n, "summaries answer");
  Goal(max_gap >= 0 && max_gap < 2 * 2 + 2, "updater keeps its rhythm (gap < 2 intervals + 2 s)");
  Goal(ended == static_cast<int>(readers.size()), "every stalled stream ended");
  return true;
}

// Opens `n` connections from `threads` threads, each sending `prefix`.
std::vector<int> OpenMany(int port, int n, const std::string& prefix, int threads = 8) {
  std::vector<int> fds(static_cast<size_t>(n), -1);
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        int fd = ConnectTo(port);
        if (fd < 0) continue;
        size_t sent = 0;
        while (sent < prefix.size()) {
          ssize_t k = ::send(fd, prefix.data() + sent, prefix.size() - sent, MSG_NOSIGNAL);
          if (k <= 0) break;
          sent += static_cast<size_t>(k);
        }
        fds[static_cast<size_t>(i)] = fd;
      }
    });
  }
  for (auto& t : ts) t.join();
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
  fds.clear();
}

bool Connections(const Flags& f, const std::string& uri) {
  std::printf("3. %d connections holding %zu KiB of header, max-connections %d\n", f.conns,
              f.header_kib, f.cap);
  {
    Service s(f, uri,
              {"-summary-update-interval", "1h", "-max-connections", std::to_string(f.cap)});
    if (!s.ok()) return false;
    const long before = s.Rss();
    ResetPeak(s.pid());
    std::string partial = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    partial += std::string(f.header_kib * 1024 - partial.size(), 'p');
    auto start = Clock::now();
    auto fds = OpenMany(s.port(), f.conns, partial);
    const long held = s.Rss();
    const long peak = StatusKiB(s.pid(), "VmHWM");
    const std::string reply = RawHttp(s.port(), MakeRequest("GET", "/healthz", {}, true));
    std::printf("  opened in %.1f s; resident %.1f MiB before, %.1f MiB held, peak %.1f MiB\n",
                Ms(Clock::now() - start) / 1000, MiB(before), MiB(held), MiB(peak));
    std::printf("  the next client: %d %s", StatusOf(reply), BodyOf(reply).c_str());
    CloseAll(fds);
    Goal(peak <= 1200L * 1000 * 1000 / 1024, "peak resident <= 1.2 GB");
    Goal(StatusOf(reply) == 503, "one more connection is answered 503");
  }
  std::printf("   %d idle keep-alive connections, after a 512 KiB header each\n", f.idle);
  Service s(f, uri, {"-summary-update-interval", "1h"});
  if (!s.ok()) return false;
  // A baseline: the same number of connections that were never used is
  // what the kernel and the process's bookkeeping cost; here all of them
  // answered one request with a large header first.
  // 512 KiB in fields of 32 KiB (a field may hold at most 64 KiB).
  std::string big = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 16; ++i) {
    big += "X-Pad-" + std::to_string(i) + ": " + std::string(32 << 10, 'p') + "\r\n";
  }
  big += "\r\n";
  std::this_thread::sleep_for(1s);
  const long before = s.Rss();
  auto fds = OpenMany(s.port(), f.idle, big);
  // Each read its reply, so every request was served.
  int answered = 0;
  char buf[4096];
  for (int fd : fds) {
    if (fd < 0) continue;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) ++answered;
  }
  std::this_thread::sleep_for(2s);
  const long after = s.Rss();
  const double per = static_cast<double>(after - before) / std::max(answered, 1);
  std::printf("  answered %d; resident %.1f MiB before, %.1f MiB after: %.1f KiB per connection\n",
              answered, MiB(before), MiB(after), per);
  CloseAll(fds);
  Goal(answered == f.idle, "every large-header request answered");
  Goal(per <= 16, "idle keep-alive connection <= 16 KiB");
  return true;
}

int Main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--server") {
      f.server = next();
    } else if (a == "--scripts") {
      f.scripts = next();
    } else if (a == "--only") {
      f.only = std::atoi(next().c_str());
    } else if (a == "--quick") {
      f.body_mib = 16;
      f.stalled = 10;
      f.conns = 2000;
      f.cap = 200;
      f.idle = 1000;
      f.rows = 150000;
      f.send_timeout = "5s";
    } else {
      std::fprintf(stderr, "hostile: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Room for every client socket.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  auto cluster = PrivateCluster::Start(f.scripts);
  if (!cluster.ok()) {
    std::fprintf(stderr, "hostile: %s\n", cluster.error().message().c_str());
    return 2;
  }
  const std::string uri = (*cluster)->Uri();
  auto want = [&](int n) { return f.only == 0 || f.only == n; };
  if ((want(1) && !LargeBody(f, uri)) || (want(2) && !StalledReaders(f, uri)) ||
      (want(3) && !Connections(f, uri)))
    return 2;
  std::printf("%s\n", goals_met ? "all goals met" : "some goals MISSED");
  return goals_met ? 0 : 1;
}

}  // namespace
}  // namespace nalu::testing

int main(int argc, char** argv) { return nalu::testing::Main(argc, argv); }
