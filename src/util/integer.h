// The one reader of signed 64-bit integers behind the configuration's and
// the query parameters' number forms: each form takes its own sign, base
// prefix and separators off and hands the digits here. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace nalu::util {

// Takes a leading '+' or '-' off `text`; returns whether it was '-'.
bool TakeSign(std::string_view& text);

// The integer whose magnitude `digits` spells in `base` (2 to 16, no sign
// or prefix), negated when `negative`; from -2^63 to 2^63-1. Errors:
// "invalid syntax" (no digits, or a character that is not a digit of the
// base) and "value out of range".
Result<int64_t> SignedInteger(bool negative, std::string_view digits, int base = 10);

}  // namespace nalu::util
