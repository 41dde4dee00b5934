// When the summary updater's next tick falls due: ticks at t0 + k * interval
// (k = 1, 2, ...), and a tick taken late stands for every tick due up to
// that moment. The deadline saturates at the clock's end instead of
// overflowing, so an interval longer than the process can live simply
// never ticks. Pure function, thread-safe.
#pragma once

#include <chrono>

namespace nalu::usage {

// The first tick after `now` of a ticker started at `t0` with period
// `interval` (> 0); `now` >= `t0`. time_point::max() when that tick lies
// beyond what the clock can represent.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point t0,
                                               std::chrono::steady_clock::duration interval,
                                               std::chrono::steady_clock::time_point now);

}  // namespace nalu::usage
