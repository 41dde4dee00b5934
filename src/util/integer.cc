/*
 * Reads a signed 64-bit integer in two steps: the sign is taken off the text, then the remaining
 * digits are checked and accumulated.
 */
#include "util/integer.h"

namespace nalu::util {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TakeSign(std::string_view& text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  const bool negative = text.front() == '-';
  text.remove_prefix(1);
  return negative;
}

Result<int64_t> SignedInteger(bool negative, std::string_view digits, int base) {
  if (digits.empty()) return Error("invalid syntax");
  // All characters are checked before any arithmetic, so a bad character wins over a range error
  // however long the text is.
  for (char c : digits) {
    const int d = DigitValue(c);
    if (d < 0 || d >= base) return Error("invalid syntax");
  }
  // The magnitude is accumulated unsigned so that the most negative value
  // fits.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  const uint64_t b = static_cast<uint64_t>(base);
  uint64_t magnitude = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(DigitValue(c));
    // Tests magnitude * b + d > limit without overflowing. In base 10, after 922337203685477580, a
    // 7 still fits the positive limit; an 8 lowers the quotient to ...579 and is refused.
    if (magnitude > (limit - d) / b) return Error("value out of range");
    magnitude = magnitude * b + d;
  }
  // Unsigned negation wraps, so a magnitude of 2^63 converts to the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace nalu::util
