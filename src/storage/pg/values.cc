/*
 * Converts times, JSON columns and arrays between C++ values and the forms exchanged with
 * PostgreSQL. Times leave as UTC text but return as a count of microseconds, which ReadTime passes
 * to TimeFromMicros. ArrayLiteral holds its text with the opening brace in place and the closing
 * one missing until Take.
 */
#include "storage/pg/values.h"

#include <cstdio>

namespace nalu::pg {

std::string TimestamptzText(const Time& t) {
  Time utc = t.UTC();
  Time::Civil c = utc.ToCivil();
  // PostgreSQL has no year 0 and no negative years: year 0 is 1 BC.
  const bool bc = c.year <= 0;
  char buf[80];
  // Year -43 is printed as 0044 with the BC suffix, since 1 - (-43) = 44.
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d.%06d+00%s",
                static_cast<long long>(bc ? 1 - c.year : c.year), c.month, c.day, c.hour, c.minute,
                c.second, static_cast<int>(utc.Nanosecond() / 1000), bc ? " BC" : "");
  return buf;
}

Time ClampToTimestamptz(const Time& t) {
  // 4714-11-24 00:00:00 UTC BC and the last microsecond of 294276 AD.
  constexpr int64_t kMinUnix = -210866803200;
  constexpr int64_t kEndUnix = 9224318016000;
  if (t.ToUnix() < kMinUnix) return Time::FromUnix(kMinUnix);
  if (t.ToUnix() >= kEndUnix) return Time::FromUnix(kEndUnix - 1, 999'999'000);
  return t;
}

Time TimeFromMicros(int64_t micros) {
  int64_t sec = micros / 1'000'000;
  int64_t rem = micros % 1'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives sec 0 and rem -1,
  // which becomes sec -1 and rem 999999.
  if (rem < 0) {
    rem += 1'000'000;
    --sec;
  }
  return Time::FromUnix(sec, rem * 1000).Local();
}

Result<Time> ReadTime(const Row& row, int col) {
  auto micros = row.Int64(col);
  if (!micros.ok()) return micros.error();
  return TimeFromMicros(*micros);
}

std::string ReadJSON(const Row& row, int col) {
  if (row.IsNull(col)) return "";
  return std::string(row.Text(col));
}

void ArrayLiteral::Add(std::string_view element) {
  // Anything longer than the opening brace means an element is already there.
  if (text_.size() > 1) text_ += ',';
  text_ += '"';
  for (char ch : element) {
    if (ch == '"' || ch == '\\') text_ += '\\';
    text_ += ch;
  }
  text_ += '"';
}

void ArrayLiteral::AddNull() {
  if (text_.size() > 1) text_ += ',';
  text_ += "NULL";
}

std::string ArrayLiteral::Take() {
  std::string out = std::move(text_);
  out += '}';
  // A moved-from string has no specified content, so the brace is put back for reuse.
  text_ = "{";
  return out;
}

}  // namespace nalu::pg
