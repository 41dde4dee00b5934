/*
 * Pins the version rules without the HTTP layer: ordering, JSON form, the support decision, the
 * abort on an empty list, and decoding with its exact error texts. Tables pair each input with the
 * expected value or message, and failures print the input.
 */
#include "usage/version.h"

#include <gtest/gtest.h>

namespace nalu::usage {
namespace {

TEST(VersionTest, OrderingAndJSON) {
  // Major decides first, so the larger minor of 3.9 does not lift it above 4.0.
  EXPECT_LT((Version{3, 9}), (Version{4, 0}));
  EXPECT_LT((Version{3, 5}), (Version{3, 6}));
  EXPECT_EQ((Version{23, 1}).MarshalJSON(), R"({"major":23,"minor":1})");
  EXPECT_EQ((Version{-1, 0}).MarshalJSON(), R"({"major":-1,"minor":0})");
  // The greatest stands in the middle, so taking the first or last element would fail.
  EXPECT_EQ(Greatest({{1, 2}, {2, 0}, {1, 9}}), (Version{2, 0}));
  EXPECT_EQ(Greatest(SupportedServers()), (Version{23, 1}));
}

TEST(VersionTest, IsSupported) {
  struct Case {
    Version v;
    bool supported;
  };
  // Negative parts are ordinary numbers: 3.-1 sorts below 3.5 and is refused.
  const Case cases[] = {
      {{3, 5}, true},  {{3, 6}, true},  {{3, 7}, true},  {{3, 8}, true},   {{4, 0}, true},
      {{3, 4}, false}, {{2, 9}, false}, {{0, 0}, false}, {{3, -1}, false}, {{-3, 7}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSupported(SupportedCallers(), c.v), c.supported) << c.v.String();
  }
  // A listed version below the greatest is supported by equality alone.
  EXPECT_TRUE(IsSupported({{1, 0}, {5, 0}}, {1, 0}));
  // 2.0 lies in the gap between the entries: neither equal to one nor above 5.0.
  EXPECT_FALSE(IsSupported({{1, 0}, {5, 0}}, {2, 0}));
  EXPECT_FALSE(IsNewer({{3, 7}}, {3, 7}));
  EXPECT_TRUE(IsNewer({{3, 7}}, {3, 8}));
}

TEST(VersionDeathTest, EmptyListAborts) {
  // Reaches the check through IsNewer, which relies on Greatest to make it.
  EXPECT_DEATH(IsNewer({}, {1, 0}), "version list must not be empty");
}

TEST(VersionTest, Decode) {
  struct Case {
    const char* body;
    Version want;
  };
  // Covers the lenient side: text after the first value is ignored, the last duplicate wins (3,
  // then 4, gives 4), and a "major" nested in another member does not count.
  const Case cases[] = {
      {R"({"major":3,"minor":6})", {3, 6}},
      {R"({"MAJOR":3,"Minor":7,"patch":1})", {3, 7}},
      {R"( {"minor":7} trailing garbage)", {0, 7}},
      {R"({"major":null,"minor":2})", {0, 2}},
      {"{}", {0, 0}},
      {"null", {0, 0}},
      {R"({"major":3,"major":4})", {4, 0}},
      {R"({"major":-9223372036854775808})", {INT64_MIN, 0}},
      {R"({"other":{"major":9},"major":1})", {1, 0}},
  };
  for (const auto& c : cases) {
    auto r = DecodeVersion(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.body;
  }
}

TEST(VersionTest, DecodeErrors) {
  struct Case {
    const char* body;
    const char* err;
  };
  // Errors name the field in lower case even when the body wrote "Major". 3.0 and 3e0 are refused
  // although their value is whole, since the written form decides.
  const Case cases[] = {
      {"", "EOF"},
      {R"({"major":3)", "unexpected EOF"},
      {R"({"major":"3"})", R"(field "major": expected a 64-bit integer, got a string)"},
      {R"({"minor":3.0})", R"(field "minor": expected a 64-bit integer, got the number 3.0)"},
      {R"({"Major":3e0})", R"(field "major": expected a 64-bit integer, got the number 3e0)"},
      {R"({"major":[3]})", R"(field "major": expected a 64-bit integer, got an array)"},
      {"[3,6]", "expected a version object, got an array"},
      {"3.6", "expected a version object, got a number"},
      {"{major:3}", "invalid character 'm' at offset 1 looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeVersion(c.body);
    // Ends the test on a wrongly accepted body, as error() is meaningful only after a failure.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.err) << c.body;
  }
}

}  // namespace
}  // namespace nalu::usage
