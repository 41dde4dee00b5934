// The query parameters of the listings and the export: Unix seconds and the
// start..end range they bound. Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <utility>

#include "http/request.h"
#include "util/result.h"
#include "util/time.h"

namespace nalu::usage {

// Query parameters carry Unix seconds: an optional sign and decimal digits
// that fit in 64 bits. The error quotes the text and says whether its syntax
// was invalid or its value out of range.
Result<Time> parseUnix(std::string_view text);
// The closed range [start, end] of the query parameters `start` and `end`
// (first values; empty or absent: year 1 and now). Errors: "failed to parse
// end as unix: %v", "failed to parse start as unix: %v", "end before start".
Result<std::pair<Time, Time>> parseStartEnd(const http::Request& req);

}  // namespace nalu::usage
