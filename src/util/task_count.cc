#include "util/task_count.h"

#include <atomic>

namespace nalu::util {

namespace {

std::atomic<int64_t> g_active_tasks{0};

}  // namespace

int64_t ActiveTasks() { return g_active_tasks.load(std::memory_order_relaxed); }

TaskScope::TaskScope() { g_active_tasks.fetch_add(1, std::memory_order_relaxed); }

TaskScope::~TaskScope() { g_active_tasks.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace nalu::util
