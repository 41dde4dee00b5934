/*
 * Pins the exact text that Format, Errorf, QuoteText and FormatDuration produce. Verbs and error
 * kinds are checked through the variadic templates, which turn each argument into text before the
 * format is applied; escapes and durations are checked by calling their functions directly with
 * table rows. The tests share no state and can run in any order.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace nalu {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Verbs) {
  std::vector<std::string> methods = {"GET", "POST"};
  EXPECT_EQ(Format("invalid request on endpoint %v, expecting %v but got %v", "/x", methods, "PUT"),
            "invalid request on endpoint /x, expecting [GET POST] but got PUT");
  EXPECT_EQ(Format("%d%% of %s", 50, std::string("it")), "50% of it");
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit the
  // type, so it cannot be negated as a literal.
  EXPECT_EQ(Format("%v %v", true, int64_t{-9223372036854775807 - 1}), "true -9223372036854775808");
  EXPECT_EQ(Format("%q", "a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(Format("missing %v"), "missing %!v(MISSING)");
  EXPECT_EQ(Format("x: %w", Error("inner")), "x: inner");
}

TEST(FormatTest, QuoteTextEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Unlike a JSON string: no escapes for <, > and & or for U+2028.
      {"<&>\xe2\x80\xa8", "\"<&>\xe2\x80\xa8\""},
      {"\xc3\xa4\xc2\xb5s", "\"\xc3\xa4\xc2\xb5s\""},
      // Bytes outside valid UTF-8 are shown by value.
      {"3\xffs", R"("3\xffs")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.out) << c.in;
}

TEST(FormatTest, ErrorfKeepsKindOfCause) {
  Error cause("context canceled", ErrorKind::kCancelled);
  // The kind comes from the first Error among the arguments; without one the result would be
  // kOther.
  Error e = Errorf("failed to update summary: %w", cause);
  EXPECT_EQ(e.message(), "failed to update summary: context canceled");
  EXPECT_TRUE(e.Is(ErrorKind::kCancelled));
  EXPECT_EQ(cause.Wrap("outer").message(), "outer: context canceled");
}

TEST(FormatTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},      {90s, "1m30s"},    {-5s, "-5s"},     {1h, "1h0m0s"},
      {1500ms, "1.5s"}, {1500us, "1.5ms"}, {300ms, "300ms"}, {1us, "1\u00b5s"},
      {999ns, "999ns"}, {60s, "1m0s"},     {30ns, "30ns"},   {3723500ms, "1h2m3.5s"},
  };
  // The nanosecond count names the failing row. 3723500ms is 3600 s + 120 s + 3.5 s, hence
  // 1h2m3.5s.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace nalu
