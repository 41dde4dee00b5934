/*
 * Turns a time into HTTP date text with fixed English names, whatever the locale, and keeps the
 * latest text per thread, so callers share no lock.
 */
#include "http/http_date.h"

#include <cstdio>

namespace nalu::http {

std::string FormatHTTPDate(std::time_t t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // tm_year counts from 1900 and tm_mon from 0: t = 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string_view CurrentHTTPDate() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  // Tests for inequality, not for a later time, so a clock set back also refreshes the text.
  if (now != cached_at) {
    cached = FormatHTTPDate(now);
    cached_at = now;
  }
  return cached;
}

}  // namespace nalu::http
