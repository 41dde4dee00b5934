// Value encodings between the service's types and PostgreSQL's text forms.
//
// Points in time go in as timestamptz text in UTC with microsecond
// precision (finer digits dropped, not rounded), years before 1 in the BC
// form, and come out as
// microseconds since 1970 (statements select
// `(extract(epoch from t) * 1000000)::int8`, exact and independent of the
// session's DateStyle), read back in the service's local zone. Arrays are
// built in PostgreSQL's array literal form with every element quoted, so
// no element text can end the literal or read as NULL. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/pg/query_result.h"
#include "util/result.h"
#include "util/time.h"

namespace nalu::pg {

// "2023-03-01 10:00:00.123456+00"; instants before year 1 in PostgreSQL's
// BC form ("0001-12-31 23:30:00.000000+00 BC" for 0000-12-31T23:30:00Z).
std::string TimestamptzText(const Time& t);

// `t` moved into the range timestamptz holds (4714-11-24 BC to 294276 AD),
// for the bounds of a range: past either end they select the same rows.
Time ClampToTimestamptz(const Time& t);

// The instant `micros` microseconds after 1970-01-01 UTC, in the local zone.
Time TimeFromMicros(int64_t micros);

// A time column selected as microseconds since 1970; NULL is an error.
Result<Time> ReadTime(const Row& row, int col);

// A jsonb column as its JSON text; NULL gives "".
std::string ReadJSON(const Row& row, int col);

// Builds "{"a","b",NULL}".
class ArrayLiteral {
 public:
  void Add(std::string_view element);
  void AddNull();
  // The literal; the builder is empty afterwards.
  std::string Take();

 private:
  std::string text_ = "{";
};

}  // namespace nalu::pg
