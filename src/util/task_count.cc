#include "util/task_count.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace nalu::util {

namespace {

// One counter per thread slot, each on its own cache line: the workers
// count a task per request, and a single shared counter would bounce
// between their cores. A scope may end on another thread than it began;
// only the sum means anything.
constexpr size_t kSlots = 16;

struct alignas(64) Slot {
  std::atomic<int64_t> n{0};
};

std::array<Slot, kSlots> g_slots;
std::atomic<size_t> g_next_slot{0};

std::atomic<int64_t>& MySlot() {
  thread_local std::atomic<int64_t>& slot =
      g_slots[g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots].n;
  return slot;
}

}  // namespace

int64_t ActiveTasks() {
  int64_t sum = 0;
  for (const Slot& s : g_slots) sum += s.n.load(std::memory_order_relaxed);
  // Slots are read one after the other: a scope that moved threads while
  // they were read may show as its end without its beginning.
  return std::max<int64_t>(sum, 0);
}

TaskScope::TaskScope() { MySlot().fetch_add(1, std::memory_order_relaxed); }

TaskScope::~TaskScope() { MySlot().fetch_sub(1, std::memory_order_relaxed); }

}  // namespace nalu::util
