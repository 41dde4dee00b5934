// The Unix-seconds grammar of the query parameters and the start..end range.
#include "usage/query_params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/testing/run_sync.h"

namespace nalu::usage {
namespace {

TEST(ParseUnixTest, AcceptsSignedDecimalSecondsOnly) {
  struct Case {
    const char* text;
    int64_t seconds;  // when ok
    const char* error;
  };
  // INT64_MIN's magnitude is one above INT64_MAX, so 9223372036854775808 is accepted with a minus
  // sign and refused without one: the range check must know the sign.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"1677664800", 1677664800, nullptr},
      {"+5", 5, nullptr},
      {"-1", -1, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {"1.5", 0, "parsing \"1.5\": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto t = parseUnix(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
      // Reading the seconds back also requires Time to carry both 64-bit extremes through FromUnix
      // and ToUnix unchanged.
      EXPECT_EQ(t->ToUnix(), c.seconds) << c.text;
    } else {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().message(), c.error);
    }
  }
}

TEST(ParseStartEndTest, RangeAndErrors) {
  struct Case {
    const char* query;
    const char* error;  // nullptr when the range is valid
  };
  // Rows without an expected error check only that the range is accepted, not its bounds. With
  // both values malformed, the expected error names end, so this table fixes the order of parsing.
  const Case cases[] = {
      {"start=10&end=10", nullptr},
      {"start=11&end=10", "end before start"},
      {"start=abc",
       "failed to parse start as unix: parsing \"abc\": invalid "
       "syntax"},
      {"start=abc&end=xyz", "failed to parse end as unix: parsing \"xyz\": invalid syntax"},
      {"start=&end=", nullptr},
      {"start=5&start=abc&end=6", nullptr},  // first values count
      {"start=%2B5&end=6", nullptr},         // "+5", decoded
  };
  for (const Case& c : cases) {
    auto req = http::testing::MakeRequest("GET", std::string("/x?") + c.query);
    auto range = parseStartEnd(req);
    if (c.error == nullptr) {
      // The streamed range.error() is evaluated only when the expectation fails, so a valid range
      // is not asked for its error.
      EXPECT_TRUE(range.ok()) << c.query << ": " << range.error().message();
    } else {
      ASSERT_FALSE(range.ok()) << c.query;
      EXPECT_EQ(range.error().message(), c.error);
    }
  }
  // No parameters: year 1 up to now.
  Time before = Time::Now();
  auto open = parseStartEnd(http::testing::MakeRequest("GET", "/x"));
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(open->first.IsZero());
  // The default end is read from the clock inside the call, so it is bracketed between a reading
  // taken before and one taken after.
  EXPECT_GE(open->second, before);
  EXPECT_LE(open->second, Time::Now());
}

}  // namespace
}  // namespace nalu::usage
