// Reading durations in the h/m/s notation ("90s", "1m30s", "1.5h", "-2ms").
//
// The counterpart of FormatDuration (util/format.h): every text that
// FormatDuration writes reads back to the same value. Pure functions,
// thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "util/result.h"

namespace nalu {

// Parses an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h); "0" alone needs no
// unit. Errors: `invalid duration "<s>"`, `missing unit in duration "<s>" at
// offset <n>`, `unknown unit "<u>" in duration "<s>" at offset <n>`, and
// `duration "<s>" out of range` beyond the signed 64-bit nanosecond range.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace nalu
