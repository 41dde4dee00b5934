// Sizing the worker-thread pool to the CPU quota of the process's control
// group (cgroup v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us).
// Stateless; safe to call from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace nalu::frame {

// Parses a cgroup v2 "cpu.max" text ("max 100000" or "150000 100000") into
// the quota in CPUs, rounded up; nullopt when unlimited or malformed.
std::optional<unsigned> QuotaFromCpuMax(std::string_view text);
// The same for cgroup v1 quota and period texts ("-1" means unlimited).
std::optional<unsigned> QuotaFromCfs(std::string_view quota, std::string_view period);

// The number of worker threads: the control group's quota when one is set,
// else the number of cores (at least 1).
unsigned WorkerThreads();

}  // namespace nalu::frame
