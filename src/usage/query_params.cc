/*
 * Turns the text of the query parameters into instants. parseStartEnd hands each non-empty bound
 * to parseUnix, fills in a default for an empty one, and compares the two last.
 */
#include "usage/query_params.h"

#include <cstdint>
#include <string>

#include "util/format.h"
#include "util/integer.h"

namespace nalu::usage {

Result<Time> parseUnix(std::string_view text) {
  std::string_view digits = text;
  const bool negative = util::TakeSign(digits);
  auto seconds = util::SignedInteger(negative, digits);
  if (!seconds.ok()) return Error(Format("parsing %v: %v", QuoteText(text), seconds.error()));
  return Time::FromUnix(*seconds);
}

Result<std::pair<Time, Time>> parseStartEnd(const http::Request& req) {
  std::string start_text = req.Query("start");
  std::string end_text = req.Query("end");
  Time end = Time::Now();
  // end is parsed before start, so when both are malformed the error names end.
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
  // Equal bounds pass, but a start in the future without an end fails, as end is then the current
  // time.
  if (end < start) return Error("end before start");
  return std::make_pair(start, end);
}

}  // namespace nalu::usage
