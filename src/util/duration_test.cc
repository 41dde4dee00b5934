/*
 * Exercises the parser with accepted texts, rejected texts and values that are first formatted and
 * then parsed. Accepted rows compare nanosecond counts, and rejected rows compare the complete
 * error message, which fixes its wording, quoting and offset. The round trip starts from values
 * because several texts can mean the same duration: "90s" and "1m30s" are equal, but the formatter
 * writes just the second.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "util/format.h"

namespace nalu {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The rows cover both ends of the signed 64-bit range. In the longest one, 2562047h is 9223369200
// s and 47m adds 2820 s, so the last 16.854775807 s land exactly on the maximum. For
// "1.0000000009s" the fraction comes to 0.9 ns, which the integer cast cuts to 0.
TEST(ParseDurationTest, Accepts) {
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-2ms", -2ms},
      {"+5s", 5s},
      {"300ms", 300ms},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1us", 1us},
      {"1\u00b5s", 1us},  // micro sign
      {"1\u03bcs", 1us},  // Greek mu
      {"30ns", 30ns},
      {"1h2m3.5s", 3723500ms},
      {"2h1h", 3h},  // units may repeat
      {"0.000000001s", 1ns},
      {"1.0000000009s", 1s},  // fractions below a nanosecond are dropped
      {"0.1h", 360s},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // This must hold before the value is read; a failure ends the test, so later rows do not run.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// The out-of-range rows stop at different checks. The twenty-digit number fails while its digits
// are read, "2562048h" when the unit is applied, "2562047h48m" when the parts are summed, and 2^63
// ns at the final check for positive values.
TEST(ParseDurationTest, Rejects) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"-.s", R"(invalid duration "-.s")"},
      {"1", R"(missing unit in duration "1" at offset 1)"},
      {"1s2", R"(missing unit in duration "1s2" at offset 3)"},
      {"00", R"(missing unit in duration "00" at offset 2)"},
      {"1x", R"(unknown unit "x" in duration "1x" at offset 1)"},
      {"1sec", R"(unknown unit "sec" in duration "1sec" at offset 1)"},
      {"-1S", R"(unknown unit "S" in duration "-1S" at offset 2)"},
      {"1 s", R"(unknown unit " s" in duration "1 s" at offset 1)"},
      {"abc", R"(invalid duration "abc")"},
      {"--1s", R"(invalid duration "--1s")"},
      {"1s ", R"(unknown unit "s " in duration "1s " at offset 1)"},
      {"3\xff"
       "s",
       R"(unknown unit "\xffs" in duration "3\xffs" at offset 1)"},
      {"a\"b", R"(invalid duration "a\"b")"},
      {"9223372036854775808ns", R"(duration "9223372036854775808ns" out of range)"},
      {"2562048h", R"(duration "2562048h" out of range)"},
      {"99999999999999999999s", R"(duration "99999999999999999999s" out of range)"},
      {"2562047h48m", R"(duration "2562047h48m" out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " gave " << got->count();
    // Offsets count bytes of the whole input, sign included, so "-1S" reports its unit at 2.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Every text FormatDuration writes must read back to the same value.
TEST(ParseDurationTest, ReadsBackFormattedDurations) {
  // The values reach each output form: ns, µs, ms, and seconds with or without minutes and hours.
  // For example, 123456789012345 ns is 123456 s and a remainder, written "34h17m36.789012345s".
  // The minimum checks that its magnitude, one above the maximum, survives both directions.
  const nanoseconds values[] = {
      0ns,
      1ns,
      999ns,
      1us,
      1500us,
      300ms,
      1500ms,
      90s,
      -5s,
      1h,
      3723500ms,
      nanoseconds(123456789012345),
      -nanoseconds(987654321),
      nanoseconds(std::numeric_limits<int64_t>::max()),
      nanoseconds(std::numeric_limits<int64_t>::min()),
  };
  for (nanoseconds d : values) {
    std::string text = FormatDuration(d);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(back->count(), d.count()) << text;
  }
}

}  // namespace
}  // namespace nalu
