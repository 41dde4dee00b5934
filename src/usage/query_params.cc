#include "usage/query_params.h"

#include <cstdint>
#include <string>

#include "util/format.h"

namespace nalu::usage {

Result<Time> parseUnix(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return Error(Format("parsing %v: %v", QuoteText(text), why));
  };
  if (digits.empty()) return fail("invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // Accumulate the magnitude unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return fail("value out of range");
    magnitude = magnitude * 10 + d;
  }
  int64_t seconds =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Time::FromUnix(seconds);
}

Result<std::pair<Time, Time>> parseStartEnd(const http::Request& req) {
  std::string start_text = req.Query("start");
  std::string end_text = req.Query("end");
  Time end = Time::Now();
  if (!end_text.empty()) {
    auto parsed = parseUnix(end_text);
    if (!parsed.ok()) return parsed.error().Wrap("failed to parse end as unix");
    end = *parsed;
  }
  Time start;  // year 1: no lower bound
  if (!start_text.empty()) {
    auto parsed = parseUnix(start_text);
    if (!parsed.ok()) return parsed.error().Wrap("failed to parse start as unix");
    start = *parsed;
  }
  if (end < start) return Error("end before start");
  return std::make_pair(start, end);
}

}  // namespace nalu::usage
