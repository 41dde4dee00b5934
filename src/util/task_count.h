// A process-wide count of concurrent tasks: connections and running
// handlers. Each task holds a TaskScope for its lifetime; the run-time
// metrics read ActiveTasks(). Lock-free and safe from every thread.
#pragma once

#include <cstdint>

namespace nalu::util {

// The number of TaskScopes alive now.
int64_t ActiveTasks();

// Counts one task from construction to destruction.
class TaskScope {
 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};

}  // namespace nalu::util
