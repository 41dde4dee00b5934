/*
 * Checks a time value that keeps an instant to the nanosecond together with a zone offset and
 * abbreviation for display. Formatting, parsing and parse errors run through tables of cases,
 * while the calendar helpers are checked as day counts from 1970-01-01. The last test depends on
 * the process time zone, so it runs inside WithZone, which swaps TZ around a callback and then
 * puts it back. TZ belongs to the whole process, so that callback must not run beside other code
 * that reads local time.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace nalu {
namespace {

TEST(TimeTest, ZeroValueIsYearOne) {
  // A default Time is midnight on 0001-01-01, not the Unix epoch: 719162 days before 1970 times
  // 86400 seconds gives -62135596800.
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(t.ToUnix(), -62135596800);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // The earliest instant survives a round trip through Unix seconds.
  EXPECT_TRUE(Time::FromUnix(t.ToUnix()).IsZero());
}

TEST(TimeTest, Formats) {
  struct Case {
    Time t;
    const char* nano;
    const char* whole;
    const char* page;
  };
  // The offset moves only the wall clock shown: 10:00 UTC in a zone of 3600 seconds prints as
  // 11:00+01:00, and .250000000 loses its trailing zeros. With an empty abbreviation String prints
  // the numeric offset in its place, hence "-0530 -0530".
  const Case cases[] = {
      {Time::FromUnix(1677664800), "2023-03-01T10:00:00Z", "2023-03-01T10:00:00Z",
       "2023-03-01 10:00:00 +0000 UTC"},
      {Time::FromUnix(1677664800, 250000000).In(3600, "CET"), "2023-03-01T11:00:00.25+01:00",
       "2023-03-01T11:00:00+01:00", "2023-03-01 11:00:00.25 +0100 CET"},
      // Fractions are dropped at whole seconds, not rounded.
      {Time::FromUnix(1677664800, 999999999).In(-5 * 3600 - 1800, ""),
       "2023-03-01T04:30:00.999999999-05:30", "2023-03-01T04:30:00-05:30",
       "2023-03-01 04:30:00.999999999 -0530 -0530"},
      {Time::FromUnix(0, 1), "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z",
       "1970-01-01 00:00:00.000000001 +0000 UTC"},
      // Before 1970: negative seconds with a positive fraction.
      {Time::FromUnix(-1, 500000000), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z",
       "1969-12-31 23:59:59.5 +0000 UTC"},
      // Leap day and a far year.
      {Time::FromCivil(2024, 2, 29, 23, 59, 59, 0), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z",
       "2024-02-29 23:59:59 +0000 UTC"},
      {Time::FromCivil(9999, 12, 31, 23, 59, 59, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z",
       "9999-12-31 23:59:59 +0000 UTC"},
      // An offset that crosses midnight backwards into year 1.
      {Time::FromCivil(1, 1, 1, 0, 30, 0, 0, 3600, "X"), "0001-01-01T00:30:00+01:00",
       "0001-01-01T00:30:00+01:00", "0001-01-01 00:30:00 +0100 X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.whole);
    EXPECT_EQ(c.t.String(), c.page);
  }
}

TEST(TimeTest, UnixConversions) {
  Time t = Time::FromUnix(1700000000, 123456789);
  EXPECT_EQ(t.ToUnix(), 1700000000);
  // The remainder below a millisecond is cut, so .123456789 gives 123.
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  // Nanoseconds beyond a second carry into the seconds, both ways.
  EXPECT_EQ(Time::FromUnix(10, -1), Time::FromUnix(9, 999999999));
  // 2500000000 ns is 2 s and 500000000 ns, so 10 becomes 12. In the line above, -1 ns borrows a
  // second and leaves 9 s and 999999999 ns.
  EXPECT_EQ(Time::FromUnix(10, 2500000000), Time::FromUnix(12, 500000000));
  // Extreme Unix seconds neither crash nor wrap the civil date.
  EXPECT_EQ(Time::FromUnix(253402300800).FormatRFC3339(), "10000-01-01T00:00:00Z");
  // At the limits of int64_t the test asks only for some text, not for a particular date.
  EXPECT_FALSE(Time::FromUnix(INT64_MAX).FormatRFC3339().empty());
  EXPECT_FALSE(Time::FromUnix(INT64_MIN).FormatRFC3339().empty());
}

TEST(TimeTest, CivilDaysRoundTrip) {
  // The days sit at calendar edges: -719162 is 0001-01-01, -1 is 1969-12-31, 59 is 1970-03-01 (31
  // + 28 days after January 1), 11016 is the leap day 2000-02-29 and 2932896 is 9999-12-31.
  for (int64_t days : {int64_t{-719162}, int64_t{-1}, int64_t{0}, int64_t{59}, int64_t{60},
                       int64_t{11016}, int64_t{2932896}}) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    EXPECT_EQ(DaysFromCivil(y, m, d), days) << y << "-" << m << "-" << d;
  }
  // Fixed values are needed beside the round trip, which would still pass if both functions were
  // shifted by the same number of days.
  EXPECT_EQ(DaysFromCivil(1, 1, 1), -719162);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
}

TEST(TimeTest, ComparisonIgnoresZone) {
  Time a = Time::FromUnix(100);
  // Equality compares instants, so the same second shown at another offset is equal. Below, one
  // nanosecond is enough to order two times.
  EXPECT_EQ(a, a.In(7200, "EET"));
  EXPECT_LT(a, Time::FromUnix(100, 1));
  EXPECT_LT(Time(), a);
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    const char* in;
    int64_t unix;
    int32_t nsec;
    int offset;
    const char* out;  // FormatRFC3339Nano of the result
  };
  // The Unix seconds are the wall clock minus the offset: 10:00 at +01:00 is 1677664800 - 3600 =
  // 1677661200, and at -00:30 it is 1677664800 + 1800 = 1677666600.
  const Case cases[] = {
      {"2023-03-01T10:00:00Z", 1677664800, 0, 0, "2023-03-01T10:00:00Z"},
      {"2023-03-01T10:00:00.25+01:00", 1677661200, 250000000, 3600, "2023-03-01T10:00:00.25+01:00"},
      {"2023-03-01T10:00:00.000000001-00:30", 1677666600, 1, -1800,
       "2023-03-01T10:00:00.000000001-00:30"},
      // Digits beyond nanoseconds are dropped.
      {"2023-03-01T10:00:00.1234567899Z", 1677664800, 123456789, 0,
       "2023-03-01T10:00:00.123456789Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto r = Time::ParseRFC3339(c.in);
    // Must be an ASSERT, as the lines below read the value, which exists only on success.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->ToUnix(), c.unix) << c.in;
    EXPECT_EQ(r->Nanosecond(), c.nsec) << c.in;
    // The abbreviation is not compared here, since it can depend on the zone the process runs in.
    EXPECT_EQ(r->offset(), c.offset) << c.in;
    EXPECT_EQ(r->FormatRFC3339Nano(), c.out);
  }
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, ParseRFC3339Errors) {
  struct Case {
    const char* in;
    const char* msg;
  };
  // Errors of form name the byte offset where parsing stopped; values of the right form but out of
  // range name the field instead. A dot with no digit after it is not taken as a fraction, so the
  // error points at the dot, offset 19. 2023 is no leap year, so February 29 is refused, and so is
  // second 60.
  const Case cases[] = {
      {"", R"(invalid RFC 3339 time "": expected a four-digit year at offset 0)"},
      {"2023-3-01T10:00:00Z",
       R"(invalid RFC 3339 time "2023-3-01T10:00:00Z": expected a two-digit month at offset 5)"},
      {"2023-03-01", R"(invalid RFC 3339 time "2023-03-01": expected "T" at offset 10)"},
      {"2023-03-01 10:00:00Z",
       R"(invalid RFC 3339 time "2023-03-01 10:00:00Z": expected "T" at offset 10)"},
      {"2023-03-01T10:00:00",
       R"(invalid RFC 3339 time "2023-03-01T10:00:00": expected a zone offset ("Z" or "+hh:mm") at offset 19)"},
      {"2023-03-01T10:00:00.Z",
       R"(invalid RFC 3339 time "2023-03-01T10:00:00.Z": expected a zone offset ("Z" or "+hh:mm") at offset 19)"},
      {"2023-03-01T10:00:00+0100",
       R"(invalid RFC 3339 time "2023-03-01T10:00:00+0100": expected a zone offset ("Z" or "+hh:mm") at offset 19)"},
      {"2023-03-01T10:00:00Zx",
       R"(invalid RFC 3339 time "2023-03-01T10:00:00Zx": extra text "x" at offset 20)"},
      {"2023-13-01T10:00:00Z",
       R"(invalid RFC 3339 time "2023-13-01T10:00:00Z": month out of range)"},
      {"2023-02-29T10:00:00Z", R"(invalid RFC 3339 time "2023-02-29T10:00:00Z": day out of range)"},
      {"2023-03-01T24:00:00Z",
       R"(invalid RFC 3339 time "2023-03-01T24:00:00Z": hour out of range)"},
      {"2023-03-01T10:00:60Z",
       R"(invalid RFC 3339 time "2023-03-01T10:00:60Z": second out of range)"},
      {"2023-03-01T10:00:00+24:00",
       R"(invalid RFC 3339 time "2023-03-01T10:00:00+24:00": time zone offset out of range)"},
  };
  for (const auto& c : cases) {
    auto r = Time::ParseRFC3339(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    // The whole message is compared, so any change of wording has to be made in the table too.
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

// Runs `body` with TZ set to `tz`, restoring the previous zone afterwards.
template <class F>
void WithZone(const char* tz, F body) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may overwrite or free the text getenv points to; afterwards old is
  // tested only for null.
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // Makes the C library read the new TZ; it is called again after the restore for the same reason.
  tzset();
  // A failed ASSERT in the callback returns only from the callback, so the restore below still
  // runs.
  body();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ must be unset again, because an empty one has a meaning of its own.
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeTest, LocalZoneFollowsProcessZone) {
  // The POSIX text carries its own rules: CET is one hour ahead of UTC (the sign is reversed), and
  // CEST runs from the last Sunday of March to the last Sunday of October.
  WithZone("CET-1CEST,M3.5.0,M10.5.0/3", [] {
    Time winter = Time::FromUnix(1677664800).Local();
    EXPECT_EQ(winter.FormatRFC3339Nano(), "2023-03-01T11:00:00+01:00");
    EXPECT_EQ(winter.String(), "2023-03-01 11:00:00 +0100 CET");
    Time summer = Time::FromUnix(1688205600).Local();
    EXPECT_EQ(summer.FormatRFC3339(), "2023-07-01T12:00:00+02:00");
    EXPECT_EQ(summer.abbrev(), "CEST");
    // An offset matching the local zone takes the local abbreviation.
    auto parsed = Time::ParseRFC3339("2023-07-01T12:00:00+02:00");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->abbrev(), "CEST");
    // The zone has no +03:00 in July, so the numeric offset stands in for the abbreviation.
    EXPECT_EQ(Time::ParseRFC3339("2023-07-01T12:00:00+03:00")->String(),
              "2023-07-01 12:00:00 +0300 +0300");
    // Both offsets of this zone are whole hours, so the check holds at any time of year.
    EXPECT_EQ(Time::Now().offset() % 3600, 0);
  });
}

}  // namespace
}  // namespace nalu
