/*
 * Works in raw clock counts measured from the fixed start, so one late tick does not shift the
 * ones after it.
 */
#include "usage/tick_schedule.h"

namespace nalu::usage {

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point t0,
                                               std::chrono::steady_clock::duration interval,
                                               std::chrono::steady_clock::time_point now) {
  using Clock = std::chrono::steady_clock;
  using Rep = Clock::rep;
  const Rep period = interval.count();
  // The division drops the remainder, and adding one passes `now`: 800 ms late at 250 ms gives 3 +
  // 1, hence 1000 ms.
  const Rep ticks_due = (now - t0).count() / period + 1;
  Rep offset = 0;
  Rep at = 0;
  if (__builtin_mul_overflow(ticks_due, period, &offset) ||
      __builtin_add_overflow(t0.time_since_epoch().count(), offset, &at)) {
    return Clock::time_point::max();
  }
  return Clock::time_point(Clock::duration(at));
}

}  // namespace nalu::usage
