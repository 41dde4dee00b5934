/*
 * Turns durations, quoted text and small templates into strings. Durations are split with integer
 * arithmetic on an unsigned magnitude, and the sign is put in front last. Templates take arguments
 * that are already strings and pass those for the quoting verb through the same quoting function
 * that other callers use.
 */
#include "util/format.h"

#include <cstdint>

#include "util/escape.h"

namespace nalu {

namespace {

// Appends v with up to `digits` fraction digits, trailing zeros removed.
void AppendFraction(std::string& out, uint64_t v, int digits) {
  char buf[24];
  int n = 0;
  // Digits come out lowest first, so zeros are skipped until the first nonzero one and the buffer
  // is then written backwards. With three digits, 500 gives ".5" and 50 gives ".05"; zero writes
  // nothing, not even the point.
  bool print = false;
  for (int i = 0; i < digits; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (n > 0) {
    out += '.';
    while (n > 0) out += buf[--n];
  }
}

}  // namespace

// The notation "1h2m3.5s", "1.5ms", "0s", "-5s": the largest units first,
// sub-second values in ns, µs or ms.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the minimum directly would overflow; adding one first and restoring it in unsigned
  // form yields 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t scale = prec == 3 ? 1000ULL : 1000000ULL;
    out = std::to_string(u / scale);
    AppendFraction(out, u % scale, prec);
    out += unit;
    return neg ? "-" + out : out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t frac = u % 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are written, minutes follow even when zero, so one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  AppendFraction(out, frac, 9);
  out += 's';
  return neg ? "-" + out : out;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, EscapeStyle::kText);
  out += '"';
  return out;
}

namespace format_internal {

std::string Apply(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign at the very end has no verb and is copied literally.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb without an argument leaves a visible marker such as "%!s(MISSING)"; surplus arguments
    // are ignored.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    if (verb == 'q') {
      out += QuoteText(args[next++]);
    } else {
      out += args[next++];
    }
  }
  return out;
}

}  // namespace format_internal
}  // namespace nalu
