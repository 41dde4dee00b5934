/*
 * Turns build data, allocator statistics and /proc text into metric families at scrape time. Three
 * collectors share one pattern: Describe lists the family names, and Collect reads its sources and
 * appends one single-sample family for each name. The two lists must be kept in step by hand.
 * Where a source can fail, Collect reads and parses everything before its first push_back, so an
 * error leaves the caller's vector as it was. The process collector takes its paths as parameters,
 * which lets it run on made-up files.
 */
#include "observe/metrics/collectors.h"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "util/build_info.h"
#include "util/format.h"
#include "util/task_count.h"

namespace nalu::metrics {

namespace {

// Builds a family with one sample and no labels; a caller that needs labels sets them on
// metrics[0] afterwards.
MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  Metric m;
  m.value = value;
  return MetricFamily{std::move(name), std::move(help), type, {std::move(m)}};
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream ss;
  // Copies to the end of the stream instead of asking for a size first, because files under /proc
  // report a size of 0. An empty file gives an empty string and still counts as read.
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

class BuildInfoCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    return {Desc{"nalu_build_info", {"checksum", "path", "version"}}};
  }
  Status Collect(std::vector<MetricFamily>& out) const override {
    const BuildInfo& info = GetBuildInfo();
    MetricFamily mf = Single("nalu_build_info", "Build information about the main module.",
                             MetricType::kGauge, 1);
    // The information is in the labels; the value is a constant 1. The label names must match
    // those in Describe.
    mf.metrics[0].labels = {{"checksum", info.commit_revision},
                            {"path", "nalu-usage-server"},
                            {"version", info.version}};
    out.push_back(std::move(mf));
    return {};
  }
};

class RuntimeCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    return {{"nalu_threads", {}},
            {"nalu_tasks", {}},
            {"nalu_heap_inuse_bytes", {}},
            {"nalu_heap_sys_bytes", {}},
            {"nalu_heap_free_bytes", {}}};
  }
  Status Collect(std::vector<MetricFamily>& out) const override {
    std::string status;
    if (!ReadFile("/proc/self/status", status)) return Error("cannot read /proc/self/status");
    double threads = 0;
    // The leading newline ties the match to the start of a row, and 9 is the length of the newline
    // plus "Threads:". strtod skips the tab before the number. Without such a row the gauge reads
    // 0 and the scrape still succeeds.
    if (auto pos = status.find("\nThreads:"); pos != std::string::npos)
      threads = std::strtod(status.c_str() + pos + 9, nullptr);
    const struct mallinfo2 mi = mallinfo2();
    out.push_back(Single("nalu_threads", "Number of OS threads in the process.", MetricType::kGauge,
                         threads));
    out.push_back(Single("nalu_tasks",
                         "Number of concurrent tasks (connections and running handlers).",
                         MetricType::kGauge, double(util::ActiveTasks())));
    // Blocks that malloc maps directly (hblkhd) lie outside the arenas, so they are added both
    // here and to the system total. With an arena of 100 bytes, 60 of them used, and 50 mapped,
    // the gauges read 110 in use, 150 from the system and 40 free.
    out.push_back(Single("nalu_heap_inuse_bytes", "Number of heap bytes allocated and in use.",
                         MetricType::kGauge, double(mi.uordblks + mi.hblkhd)));
    out.push_back(Single("nalu_heap_sys_bytes", "Number of heap bytes obtained from the system.",
                         MetricType::kGauge, double(mi.arena + mi.hblkhd)));
    out.push_back(Single("nalu_heap_free_bytes", "Number of heap bytes held free by the allocator.",
                         MetricType::kGauge, double(mi.fordblks)));
    return {};
  }
};

// The soft limit of a /proc/<pid>/limits row; "unlimited" is the largest
// 64-bit value.
bool SoftLimit(const std::string& limits, std::string_view row, double& out) {
  // Takes the text after the row name and reads its first word, skipping the column padding: "Max
  // open files   1024   524288   files" gives 1024, the soft limit, and leaves the hard one
  // unread.
  auto pos = limits.find(row);
  if (pos == std::string::npos) return false;
  std::istringstream line(limits.substr(pos + row.size()));
  std::string soft;
  line >> soft;
  if (soft == "unlimited") {
    // A double cannot hold 2^64 - 1 exactly, so the value becomes 2^64.
    out = double(std::numeric_limits<uint64_t>::max());
    return true;
  }
  char* end = nullptr;
  out = std::strtod(soft.c_str(), &end);
  // False when no number could be read, as with an empty word, so a damaged row is reported and
  // not taken as a limit of 0.
  return end != soft.c_str();
}

class ProcessCollector : public Collector {
 public:
  ProcessCollector(std::string proc_dir, std::string stat_file)
      : proc_dir_(std::move(proc_dir)), stat_file_(std::move(stat_file)) {}

  std::vector<Desc> Describe() const override {
    return {{"process_cpu_seconds_total", {}},
            {"process_open_fds", {}},
            {"process_max_fds", {}},
            {"process_virtual_memory_bytes", {}},
            {"process_virtual_memory_max_bytes", {}},
            {"process_resident_memory_bytes", {}},
            {"process_start_time_seconds", {}}};
  }

  Status Collect(std::vector<MetricFamily>& out) const override {
    std::string stat, limits, sys_stat;
    if (!ReadFile(proc_dir_ + "/stat", stat)) return Errorf("cannot read %s/stat", proc_dir_);
    if (!ReadFile(proc_dir_ + "/limits", limits)) return Errorf("cannot read %s/limits", proc_dir_);
    if (!ReadFile(stat_file_, sys_stat)) return Errorf("cannot read %s", stat_file_);

    // Fields after the command name, which may itself hold spaces and ")".
    auto close = stat.rfind(')');
    if (close == std::string::npos) return Errorf("malformed %s/stat", proc_dir_);
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string t; fields >> t;) f.push_back(t);
    // Field n of the file is at f[n - 3], so the last one used, field 24, is f[21] and needs at
    // least 22 words.
    if (f.size() < 22) return Errorf("malformed %s/stat", proc_dir_);
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const double ticks = double(sysconf(_SC_CLK_TCK));
    const double utime = std::strtod(f[11].c_str(), nullptr);
    const double stime = std::strtod(f[12].c_str(), nullptr);
    const double start = std::strtod(f[19].c_str(), nullptr);
    const double vsize = std::strtod(f[20].c_str(), nullptr);
    const double rss = std::strtod(f[21].c_str(), nullptr);

    // The boot time in seconds since the epoch. It is needed because the start time in the
    // process's stat file counts clock ticks from boot.
    auto bt = sys_stat.find("btime ");
    if (bt == std::string::npos) return Errorf("no btime in %s", stat_file_);
    const double btime = std::strtod(sys_stat.c_str() + bt + 6, nullptr);

    double max_fds = 0, max_vm = 0;
    if (!SoftLimit(limits, "Max open files", max_fds) ||
        !SoftLimit(limits, "Max address space", max_vm))
      return Errorf("malformed %s/limits", proc_dir_);

    std::error_code ec;
    double open_fds = 0;
    // The error_code overloads keep a failed listing from throwing; a failure ends the loop and is
    // reported below, so a partial count is never published. For the process's own directory the
    // count includes the descriptor that this listing holds open.
    for (std::filesystem::directory_iterator it(proc_dir_ + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
      ++open_fds;
    if (ec) return Errorf("cannot list %s/fd: %v", proc_dir_, ec.message());

    // Both times are in clock ticks: 250 user and 150 system ticks at 100 per second give 4
    // seconds.
    out.push_back(Single("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::kCounter,
                         (utime + stime) / ticks));
    out.push_back(Single("process_open_fds", "Number of open file descriptors.", MetricType::kGauge,
                         open_fds));
    out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::kGauge, max_fds));
    out.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         MetricType::kGauge, vsize));
    out.push_back(Single("process_virtual_memory_max_bytes",
                         "Maximum amount of virtual memory available in bytes.", MetricType::kGauge,
                         max_vm));
    // The kernel gives this field in pages, unlike vsize, which is already in bytes.
    out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::kGauge, rss * double(sysconf(_SC_PAGESIZE))));
    // With a boot time of 1700000000 and a start 100000 ticks later at 100 per second, this gives
    // 1700001000.
    out.push_back(Single("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.",
                         MetricType::kGauge, btime + start / ticks));
    return {};
  }

 private:
  const std::string proc_dir_;
  const std::string stat_file_;
};

}  // namespace

std::shared_ptr<Collector> NewBuildInfoCollector() {
  return std::make_shared<BuildInfoCollector>();
}

std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

std::shared_ptr<Collector> NewProcessCollector(std::string proc_dir, std::string stat_file) {
  return std::make_shared<ProcessCollector>(std::move(proc_dir), std::move(stat_file));
}

}  // namespace nalu::metrics
