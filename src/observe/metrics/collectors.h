// The collectors registered on the service registry at start: build
// information, this process's run-time statistics (threads, tasks, heap), and the
// standard process metrics read from /proc. Each reads its sources at
// collect time and keeps no mutable state, so it is safe for concurrent
// scrapes.
#pragma once

#include <memory>

#include "observe/metrics/collector.h"

namespace nalu::metrics {

// nalu_build_info{checksum,path,version} 1: path "nalu-usage-server",
// version and checksum (the commit revision) from the process BuildInfo.
std::shared_ptr<Collector> NewBuildInfoCollector();

// nalu_threads, nalu_tasks (util::ActiveTasks()), nalu_heap_inuse_bytes,
// nalu_heap_sys_bytes, nalu_heap_free_bytes (from /proc/self/status and
// mallinfo2()).
std::shared_ptr<Collector> NewRuntimeCollector();

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds, read from
// `proc_dir` (the /proc directory of the process, "/proc/self" normally;
// another directory in tests). A collect fails when the files cannot be read.
std::shared_ptr<Collector> NewProcessCollector(std::string proc_dir = "/proc/self",
                                               std::string stat_file = "/proc/stat");

}  // namespace nalu::metrics
