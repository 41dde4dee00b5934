// Points in time: an instant with nanosecond resolution together with the
// zone (UTC offset in seconds and abbreviation) it is displayed in.
//
// The unset value is 0001-01-01T00:00:00Z (`IsZero`). Instants are kept as
// seconds since 1970-01-01 UTC plus nanoseconds, so every year from 1 to far
// beyond 9999 works without time_t limits. `Time` is a plain value, safe to
// copy between threads; `Now` and `In(Local)` read the process's zone
// through localtime_r.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nalu {

class Time {
 public:
  // The unset instant, 0001-01-01T00:00:00Z.
  Time() = default;

  // The present moment in the process's local zone.
  static Time Now();
  // `sec` seconds and `nsec` nanoseconds after 1970-01-01T00:00:00Z, in UTC.
  // `nsec` may lie outside [0, 1e9); it is carried into the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  // The instant of a civil date and time given in the zone `offset_sec`
  // (abbreviation `abbrev`); out-of-range fields are normalised.
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                        int64_t nsec, int offset_sec = 0, std::string_view abbrev = "UTC");

  // True for the unset instant 0001-01-01T00:00:00Z (whatever the zone).
  bool IsZero() const;

  // The same instant in UTC.
  Time UTC() const;
  // The same instant in the process's local zone (UTC when the local zone
  // cannot be determined for it).
  Time Local() const;
  // The same instant in a fixed zone.
  Time In(int offset_sec, std::string_view abbrev) const;

  int64_t ToUnix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;  // wraps outside about 1678..2262, like any int64 count
  int32_t Nanosecond() const { return nsec_; }
  int offset() const { return offset_; }
  const std::string& abbrev() const { return abbrev_; }

  // Civil fields in the instant's own zone.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil ToCivil() const;

  // RFC 3339 with a fraction only when not zero (up to 9 digits, trailing
  // zeros trimmed): 2023-03-01T10:00:00.25+01:00, "Z" for offset 0.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 at whole seconds; the fraction is dropped, not rounded.
  std::string FormatRFC3339() const;
  // FormatRFC3339 appended to `out`.
  void AppendRFC3339(std::string& out) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST": fraction trimmed as above,
  // the numeric offset when the zone has no abbreviation.
  std::string String() const;

  // Parses RFC 3339 with an optional fraction ("Z" or +hh:mm/-hh:mm). "Z"
  // gives UTC; an offset equal to the local zone's at that instant gives
  // the local zone; any other offset a zone without abbreviation.
  static Result<Time> ParseRFC3339(std::string_view text);

  // Instants compare by their point on the time line, not by zone.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  std::string abbrev_ = "UTC";
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace nalu
