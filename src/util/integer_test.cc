/*
 * Runs signed texts through TakeSign and SignedInteger in the order callers use them, with rows on
 * both sides of each 64-bit limit and in bases 2, 8, 10 and 16.
 */
#include "util/integer.h"

#include <gtest/gtest.h>

#include <string>

namespace nalu::util {
namespace {

TEST(IntegerTest, SignedIntegerInEachBase) {
  struct Case {
    std::string_view text;  // with its sign
    int base;
    const char* want;  // the value, or the error
  } cases[] = {
      {"0", 10, "0"},
      {"-9223372036854775808", 10, "-9223372036854775808"},
      {"9223372036854775807", 10, "9223372036854775807"},
      {"9223372036854775808", 10, "value out of range"},
      {"-9223372036854775809", 10, "value out of range"},
      {"+7fffffffffffffff", 16, "9223372036854775807"},
      {"-8000000000000000", 16, "-9223372036854775808"},
      {"FF", 16, "255"},
      {"777", 8, "511"},
      {"8", 8, "invalid syntax"},
      {"101", 2, "5"},
      {"", 10, "invalid syntax"},
      {"-", 10, "invalid syntax"},
      {"1 ", 10, "invalid syntax"},
      {"1_000", 10, "invalid syntax"},
      {"--1", 10, "invalid syntax"},
  };
  for (const Case& c : cases) {
    std::string_view digits = c.text;
    // Only one sign is removed: "--1" leaves "-1", whose '-' is no digit, and "-" leaves no digits
    // at all.
    const bool negative = TakeSign(digits);
    auto v = SignedInteger(negative, digits, c.base);
    // Value and error are both compared as text, so one column can hold either outcome.
    EXPECT_EQ(v.ok() ? std::to_string(*v) : v.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace nalu::util
