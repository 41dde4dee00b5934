/*
 * Derives a worker thread count from the CPU limit in the Linux cgroup files, falling back to the
 * hardware's thread count. WorkerThreads finds the process's group through /proc/self/cgroup,
 * reads the v2 file and then the v1 pair, and hands their text to the two Quota functions. An
 * empty optional means "no usable limit here" throughout, so absent files, malformed text and
 * unlimited groups all lead on to the next source.
 */
#include "frame/cpu_quota.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "util/ascii.h"

namespace nalu::frame {

namespace {

// The kernel's control files hold one line: spaces and the line feed around
// the numbers are not part of them.
constexpr std::string_view kFileBlanks = " \n";

// The whole trimmed text must be one number: "100000\n" gives 100000, while empty text or "1 2"
// gives nothing.
std::optional<long long> ToInt(std::string_view s) {
  std::string_view t = util::Trim(s, kFileBlanks);
  long long v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Rounds up so that a fractional limit still gets a thread for its remainder: 150000 over 100000
// gives 249999 / 100000 = 2. A v1 quota of -1, meaning unlimited, yields nothing.
std::optional<unsigned> Ceil(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<unsigned>((quota + period - 1) / period);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cgroup path of this process in the unified (v2) or cpu (v1) hierarchy.
std::string CgroupPath(bool v2) {
  auto text = ReadFile("/proc/self/cgroup");
  if (!text) return "";
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    // Without a first colon, `first + 1` wraps to 0 and the second search is harmless, so both
    // results can be tested together here.
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // The v2 entry has the form "0::/path", with hierarchy 0 and no controllers.
    if (v2 && line.compare(0, first, "0") == 0 && controllers.empty()) return path;
    if (!v2) {
      std::istringstream cs(controllers);
      std::string c;
      // Compares whole names, so "cpu,cpuacct" matches but "cpuset" does not.
      while (std::getline(cs, c, ','))
        if (c == "cpu") return path;
    }
  }
  return "";
}

}  // namespace

std::optional<unsigned> QuotaFromCpuMax(std::string_view text) {
  std::string_view t = util::Trim(text, kFileBlanks);
  auto space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (t.substr(0, space) == "max") return std::nullopt;
  auto quota = ToInt(t.substr(0, space));
  auto period = ToInt(t.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return Ceil(*quota, *period);
}

std::optional<unsigned> QuotaFromCfs(std::string_view quota, std::string_view period) {
  auto q = ToInt(quota);
  auto p = ToInt(period);
  if (!q || !p) return std::nullopt;
  return Ceil(*q, *p);
}

unsigned WorkerThreads() {
  // cgroup v2: the process's own group first, then the mount root.
  for (const std::string& dir :
       {"/sys/fs/cgroup" + CgroupPath(true), std::string("/sys/fs/cgroup")}) {
    if (auto text = ReadFile(dir + "/cpu.max")) {
      if (auto n = QuotaFromCpuMax(*text)) return *n;
      // A readable file without a limit ends the v2 search, skipping the mount root; the v1 files
      // are still tried.
      break;
    }
  }
  for (const std::string& dir :
       {"/sys/fs/cgroup/cpu" + CgroupPath(false), std::string("/sys/fs/cgroup/cpu")}) {
    auto quota = ReadFile(dir + "/cpu.cfs_quota_us");
    auto period = ReadFile(dir + "/cpu.cfs_period_us");
    if (quota && period) {
      if (auto n = QuotaFromCfs(*quota, *period)) return *n;
      break;
    }
  }
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  return cores == 0 ? 1 : cores;
}

}  // namespace nalu::frame
