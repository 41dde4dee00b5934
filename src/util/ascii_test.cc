/*
 * Checks the edges of case folding and trimming: neighbours of the letter range, bytes above
 * ASCII, inner blanks, and texts that are empty or all blank.
 */
#include "util/ascii.h"

#include <gtest/gtest.h>

namespace nalu::util {
namespace {

TEST(AsciiTest, FoldsOnlyAToZ) {
  EXPECT_EQ(Lower("Content-Type: ÄX"), "content-type: Äx");
  EXPECT_TRUE(EqualFold("X-Forwarded-For", "x-forwarded-for"));
  EXPECT_FALSE(EqualFold("Host", "Hosts"));
  // Bytes outside A-Z compare as they are ('@' is 'A' - 1, '[' is 'Z' + 1).
  EXPECT_FALSE(EqualFold("@[", "`{"));
  // These are Ä and ä in Latin-1, which a locale-aware fold could treat as equal.
  EXPECT_FALSE(EqualFold("\xc4", "\xe4"));
}

TEST(AsciiTest, Trim) {
  struct Case {
    std::string_view in, blanks, want;
  } cases[] = {
      {" \tvalue\t ", " \t", "value"},
      {"a b", " \t", "a b"},
      {" \t ", " \t", ""},
      {"", " \t", ""},
      {"1000\n", " \n", "1000"},
      {"\r\nx\r\n", " \t\r\n", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in, c.blanks), c.want) << c.in;
}

}  // namespace
}  // namespace nalu::util
