/*
 * Checks NextTick against a table of starts, periods and current times, from ordinary ticks to
 * deadlines the clock cannot hold.
 */
#include "usage/tick_schedule.h"

#include <gtest/gtest.h>

#include "util/duration.h"

namespace nalu::usage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Clock::time_point At(Clock::duration since_epoch) {
  return Clock::time_point(since_epoch);
}

TEST(NextTickTest, FollowsTheTickerAndSaturatesAtTheClocksEnd) {
  constexpr auto kMax = Clock::duration::max();
  constexpr auto kEnd = Clock::time_point::max();
  // The longest interval the configuration accepts.
  const Clock::duration longest = *ParseDuration("2562047h47m16.854775807s");
  // Ties the setting's text to the clock's largest duration; on a clock with another tick length
  // the test stops here, before the table is used.
  ASSERT_EQ(longest, kMax);
  // Two cases overflow at different steps. With a period of kMax / 2 + 1ns, which is 2^62 ns, one
  // period has passed, so two are due and the product 2^63 is too large. Near the clock's end the
  // product is just 2 s, and adding it to the start overflows.
  struct Case {
    const char* name;
    Clock::time_point t0;
    Clock::duration interval;
    Clock::time_point now;
    Clock::time_point want;
  } cases[] = {
      {"first tick", At(1h), 1min, At(1h), At(1h + 1min)},
      {"before a tick", At(1h), 1min, At(1h + 59s), At(1h + 1min)},
      {"at a tick: the next one", At(1h), 1min, At(1h + 1min), At(1h + 2min)},
      {"late: ticks due meanwhile are one", At(1h), 250ms, At(1h + 800ms), At(1h + 1000ms)},
      {"long interval that fits", At(10min), 2562047h, At(10min), At(10min + 2562047h)},
      // A day after boot, the interval of 2562047h reaches beyond the clock.
      {"long interval beyond the clock", At(24h), 2562047h, At(24h), kEnd},
      {"longest interval", At(1ns), longest, At(1ns), kEnd},
      {"multiple of the interval overflows", At(0ns), kMax / 2 + 1ns, At(kMax / 2 + 1ns), kEnd},
      {"near the clock's end", At(kMax - 1s), 2s, At(kMax - 1s), kEnd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextTick(c.t0, c.interval, c.now), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nalu::usage
