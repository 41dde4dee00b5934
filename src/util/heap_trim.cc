#include "util/heap_trim.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace nalu::util {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTrimAfter = 1 << 20;
constexpr auto kTrimGap = std::chrono::seconds(1);

// Process-wide, as the heap is; never destroyed, so a scheduled trim can
// refer to it whatever outlives what.
struct TrimState {
  std::atomic<size_t> pending{0};
  std::atomic<bool> scheduled{false};
  std::atomic<Clock::rep> last{0};  // Clock ticks of the last trim
  std::atomic<uint64_t> trims{0};
};

TrimState& State() {
  static auto* state = new TrimState;
  return *state;
}

// Clears `scheduled` when the handler of the scheduled trim is destroyed:
// after it ran, or unrun with its executor.
struct ScheduleEnd {
  ~ScheduleEnd() { State().scheduled.store(false, std::memory_order_release); }
};

}  // namespace

void TrimHeap() {
#ifdef __GLIBC__
  State().last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  malloc_trim(0);
  State().trims.fetch_add(1, std::memory_order_relaxed);
#endif
}

uint64_t HeapTrims() { return State().trims.load(std::memory_order_relaxed); }

void ReleasedHeap(size_t bytes, const boost::asio::any_io_executor& ex) {
#ifdef __GLIBC__
  TrimState& s = State();
  if (s.pending.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter) return;
  if (s.scheduled.exchange(true, std::memory_order_acq_rel)) return;
  const Clock::time_point when =
      Clock::time_point(Clock::duration(s.last.load(std::memory_order_relaxed))) + kTrimGap;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, when);
  auto end = std::make_shared<ScheduleEnd>();
  timer->async_wait([timer, end](const boost::system::error_code& ec) {
    // What came before is covered by this trim; what is released from here
    // on counts towards the next, scheduled once `end` is gone.
    State().pending.store(0, std::memory_order_relaxed);
    if (!ec) TrimHeap();
  });
#else
  (void)bytes;
  (void)ex;
#endif
}

}  // namespace nalu::util
