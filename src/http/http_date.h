// The Date header value of responses ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted at most once per second per thread. Thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace nalu::http {

// The current time in the IMF-fixdate form; valid until the caller's next
// call on the same thread.
std::string_view CurrentHTTPDate();

// `t` (seconds since the epoch) in the IMF-fixdate form.
std::string FormatHTTPDate(std::time_t t);

}  // namespace nalu::http
