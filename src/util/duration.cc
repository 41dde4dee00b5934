/*
 * Reads a duration by consuming the text from the left, one number and unit per round, and adding
 * each product to an unsigned nanosecond total. The sign is taken off first and applied only at
 * the end, so the arithmetic works on magnitudes. The untouched original text is kept beside the
 * shrinking view, to be quoted in errors and to compute offsets.
 */
#include "util/duration.h"

#include <cstdint>
#include <string>

#include "util/format.h"

namespace nalu {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return Error("invalid duration " + QuoteText(orig), ErrorKind::kInvalidInput);
  };
  auto out_of_range = [&] {
    return Error("duration " + QuoteText(orig) + " out of range", ErrorKind::kInvalidInput);
  };
  // The offset is the number of bytes consumed so far, so an error must be built before its unit
  // is removed if it is to point at the unit's start.
  auto offset = [&] { return std::to_string(orig.size() - s.size()); };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a single zero, with or without a sign, may omit the unit; "00" enters the loop and fails
  // there.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();

    // Whole part; overflow is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Testing before multiplying keeps the product within 64 bits: the largest accepted `v`,
      // 922337203685477580, grows to at most 9223372036854775809, which the second test can still
      // compare with the limit.
      if (v > kLimit / 10) return out_of_range();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return out_of_range();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond 64-bit precision are dropped, not an error.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // After overflow, digits are still consumed but change neither `f` nor `scale`, so the
        // pair keeps describing the digits already taken. For "1.5h", `f` is 5 and `scale` 10,
        // which adds half of an hour's nanoseconds.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();

    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || IsDigit(s[u]))) ++u;
    if (u == 0) {
      return Error("missing unit in duration " + QuoteText(orig) + " at offset " + offset(),
                   ErrorKind::kInvalidInput);
    }
    std::string_view unit_text = s.substr(0, u);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Error("unknown unit " + QuoteText(unit_text) + " in duration " + QuoteText(orig) +
                       " at offset " + offset(),
                   ErrorKind::kInvalidInput);
    }
    s.remove_prefix(u);
    // Dividing the limit avoids a product that would wrap before it could be compared.
    if (v > kLimit / unit) return out_of_range();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return out_of_range();
    }
    total += v;
    if (total > kLimit) return out_of_range();
  }
  if (neg) {
    // -2^63 is representable; negate through the unsigned value.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  // A magnitude of exactly 2^63 fits only with a minus sign, so the positive case stops one lower.
  if (total > kLimit - 1) return out_of_range();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace nalu
