/*
 * Converts between instants, civil dates and RFC 3339 text. An instant is a count of seconds plus
 * a nanosecond part that FromUnix brings into 0 to 999999999, and the zone is only an offset and a
 * label that shift how it is shown. Civil fields become an instant through DaysFromCivil, and
 * ToCivil goes back through CivilFromDays; the formatters all start from ToCivil. Parsing checks
 * the shape of the text first and the field ranges afterwards, then builds the result with
 * FromCivil.
 */
#include "util/time.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include "util/format.h"
#include "util/mutex.h"

namespace nalu {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr std::string_view kZoneWanted = "a zone offset (\"Z\" or \"+hh:mm\")";

// Rounds towards minus infinity where C++ division rounds towards zero: FloorDiv(-1, 86400) is -1,
// not 0. With a positive divisor the remainder a - q * b is therefore never negative, which the
// date code relies on for times before 1970.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The digits are written into a buffer on the stack: a listing formats
// several of these for each of its rows.
void AppendPadded(std::string& out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out += '-';
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // does not fit the signed type.
    u = 0 - u;
  }
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, u).ptr;
  // The width counts digits without the sign, so -5 at width 4 gives "-0005". Longer numbers are
  // never cut.
  for (int i = static_cast<int>(end - buf); i < width; ++i) out += '0';
  out.append(buf, end);
}

// ".25" for 250ms; nothing for a zero fraction.
void AppendFraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  char buf[10];
  // Fills nine digits from the right so that leading zeros survive: 5000000 becomes "005000000",
  // and trimming then leaves "005".
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 9;
  while (n > 0 && buf[n - 1] == '0') --n;
  out += '.';
  out.append(buf, n);
}

// "+hh<sep>mm" from an offset in seconds (seconds of the offset dropped).
void AppendOffset(std::string& out, int offset, bool colon) {
  int zone = offset / 60;
  // The sign comes off before the split, so hours and minutes are both non-negative: -5400 seconds
  // is -90 minutes and prints as "-01:30".
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  AppendPadded(out, zone / 60, 2);
  if (colon) out += ':';
  AppendPadded(out, zone % 60, 2);
}

void AppendDateTime(std::string& out, const Time::Civil& c, char sep) {
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += sep;
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
}

// Needs exactly n digits and accepts no sign or blank. On failure value may hold a partial number,
// so callers must use it only after true.
bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end: January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  // The month term gives the days before each month counted from March: 0, 31, 61, 92 and so on.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // An era is 400 years or 146097 days, and 719468 moves day zero to 1970-01-01. That date has era
  // 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year for January and February.
  year = yoe + era * 400 + (month <= 2);
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnix(0, ns).Local();
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // One nanosecond before the epoch, FromUnix(0, -1), carries -1 and becomes second -1 with
    // 999999999 nanoseconds.
    int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    // Added as unsigned so that an extreme second count wraps instead of being undefined signed
    // overflow.
    sec = static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(carry));
    nsec -= carry * kNanosPerSecond;
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                     int64_t nsec, int offset_sec, std::string_view abbrev) {
  int64_t m0 = month - 1;
  // Month 13 of 2023 gives m0 = 12 and moves to January 2024; month 0 moves to December of the
  // year before. The year must be adjusted before m0 is reduced.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added as a plain count from the first of the month, so day 0 is the last day of the
  // previous month.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  int64_t sec =
      days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_sec;
  Time t = FromUnix(sec, nsec);
  t.offset_ = offset_sec;
  t.abbrev_ = std::string(abbrev);
  return t;
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::UTC() const { return In(0, "UTC"); }

namespace {

// localtime_r points tm_zone at an abbreviation that glibc builds, when it
// loads the zone, under a lock of its own; sanitizers cannot see that lock.
// Converting under this one as well orders every reader of the text after
// its writer, whichever thread loaded the zone.
Mutex& LocalZoneMutex() {
  // Created on first use, and shared by all calls of Local.
  static Mutex mu;
  return mu;
}

}  // namespace

Time Time::Local() const {
  time_t tt = static_cast<time_t>(sec_);
  // Where time_t is narrower than 64 bits, a value that does not survive the conversion falls back
  // to UTC.
  if (static_cast<int64_t>(tt) != sec_) return UTC();
  struct tm tm {};
  MutexLock lock(LocalZoneMutex());
  if (localtime_r(&tt, &tm) == nullptr) return UTC();
  // In copies the abbreviation into the result while the lock is still held; keeping the tm_zone
  // pointer past this scope would lose that protection.
  return In(static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : "");
}

Time Time::In(int offset_sec, std::string_view abbrev) const {
  Time t = *this;
  t.offset_ = offset_sec;
  t.abbrev_ = std::string(abbrev);
  return t;
}

int64_t Time::UnixMilli() const {
  // The nanosecond part is never negative, so this rounds down before 1970 too: second -1 with
  // 999999999 nanoseconds is -1000 + 999 = -1.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000 +
                              static_cast<uint64_t>(nsec_ / 1000000));
}

int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * kNanosPerSecond +
                              static_cast<uint64_t>(nsec_));
}

Time::Civil Time::ToCivil() const {
  // Split first so that no step overflows near the ends of the int64 range.
  int64_t days = sec_ / kSecondsPerDay;
  // The offset can push this below zero or past a full day. Second -1 in UTC gives day 0 and -1,
  // which the next two steps turn into day -1 and 86399, or 23:59:59 on 1969-12-31.
  int64_t sod = sec_ % kSecondsPerDay + offset_;
  days += FloorDiv(sod, kSecondsPerDay);
  sod -= FloorDiv(sod, kSecondsPerDay) * kSecondsPerDay;
  Civil c{};
  unsigned month = 0, day = 0;
  CivilFromDays(days, c.year, month, day);
  c.month = static_cast<int>(month);
  c.day = static_cast<int>(day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  // Fits a four-digit year with nine fraction digits and a numeric offset: 19 + 10 + 6.
  out.reserve(35);
  AppendDateTime(out, ToCivil(), 'T');
  AppendFraction(out, nsec_);
  if (offset_ == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_, true);
  }
  return out;
}

std::string Time::FormatRFC3339() const {
  std::string out;
  out.reserve(25);
  AppendRFC3339(out);
  return out;
}

void Time::AppendRFC3339(std::string& out) const {
  AppendDateTime(out, ToCivil(), 'T');
  if (offset_ == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_, true);
  }
}

std::string Time::String() const {
  std::string out;
  out.reserve(40);
  AppendDateTime(out, ToCivil(), ' ');
  AppendFraction(out, nsec_);
  out += ' ';
  AppendOffset(out, offset_, false);
  out += ' ';
  // Without an abbreviation the offset appears twice, as in "+0530 +0530".
  if (abbrev_.empty()) {
    AppendOffset(out, offset_, false);
  } else {
    out += abbrev_;
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  const std::string prefix = "invalid RFC 3339 time " + QuoteText(s) + ": ";
  // What the text needs at `pos` and does not have there.
  auto cannot = [&](size_t pos, std::string_view want) {
    return Error(Format("%sexpected %s at offset %v", prefix, want, pos), ErrorKind::kInvalidInput);
  };
  auto out_of_range = [&](std::string_view what) {
    return Error(prefix + std::string(what) + " out of range", ErrorKind::kInvalidInput);
  };
  auto sep = [&](size_t pos, char c) { return pos < s.size() && s[pos] == c; };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, year)) return cannot(0, "a four-digit year");
  if (!sep(4, '-')) return cannot(4, "\"-\"");
  if (!Digits(s, 5, 2, month)) return cannot(5, "a two-digit month");
  if (!sep(7, '-')) return cannot(7, "\"-\"");
  if (!Digits(s, 8, 2, day)) return cannot(8, "a two-digit day");
  if (!sep(10, 'T')) return cannot(10, "\"T\"");
  if (!Digits(s, 11, 2, hour)) return cannot(11, "a two-digit hour");
  if (!sep(13, ':')) return cannot(13, "\":\"");
  if (!Digits(s, 14, 2, minute)) return cannot(14, "two-digit minutes");
  if (!sep(16, ':')) return cannot(16, "\":\"");
  if (!Digits(s, 17, 2, second)) return cannot(17, "two-digit seconds");
  size_t pos = 19;
  int64_t nsec = 0;
  // A dot with no digit after it is not consumed, so the error then asks for a zone at the dot's
  // offset.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    // Digits beyond the ninth are read and dropped.
    size_t end = pos + 1;
    // The weight of the next digit, divided by ten before use: ".25" adds 2 * 100000000 and 5 *
    // 10000000. It reaches 1 at the ninth digit.
    int64_t scale = kNanosPerSecond;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nsec += (s[end] - '0') * scale;
      }
      ++end;
    }
    pos = end;
  }
  int offset = 0;
  bool utc = false;
  if (sep(pos, 'Z')) {
    utc = true;
    ++pos;
  } else if (sep(pos, '+') || sep(pos, '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || !sep(pos + 3, ':') || !Digits(s, pos + 4, 2, om)) {
      return cannot(pos, kZoneWanted);
    }
    if (oh > 23 || om > 59) return out_of_range("time zone offset");
    // The sign must be read before pos moves on: "-01:30" gives 90 * 60 * -1 = -5400.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return cannot(pos, kZoneWanted);
  }
  if (pos != s.size()) {
    return Error(Format("%sextra text %s at offset %v", prefix, QuoteText(s.substr(pos)), pos),
                 ErrorKind::kInvalidInput);
  }
  // The month comes first because DaysIn needs a valid one.
  if (month < 1 || month > 12) return out_of_range("month");
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");
  if (hour > 23) return out_of_range("hour");
  if (minute > 59) return out_of_range("minute");
  // A leap second written as 60 is refused.
  if (second > 59) return out_of_range("second");

  Time t = FromCivil(year, month, day, hour, minute, second, nsec, offset, utc ? "UTC" : "");
  if (!utc) {
    // The text gives only a number, so the local zone is looked up at this very instant, daylight
    // saving included, and supplies the abbreviation when the offsets agree.
    Time local = t.Local();
    if (local.offset_ == offset) return local;
  }
  return t;
}

}  // namespace nalu
