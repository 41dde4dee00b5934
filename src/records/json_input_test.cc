/*
 * Checks the scanner, the string helpers and the integer parser on literal input. The FirstValue
 * tests run tables of bodies, one for accepted values and one for exact error texts, and a
 * separate test covers the nesting limit. The tests share no state and do not go through
 * simdjson's parser, so Pad, Parse, RawKey and RawValue are not exercised here.
 */
#include "records/json_input.h"

#include <gtest/gtest.h>

namespace nalu::records::json {
namespace {

TEST(FirstValueTest, FindsTheFirstValue) {
  struct Case {
    std::string body;
    std::string value;
  };
  // Several bodies show that a value ends where its grammar does, even with no separator: 123abc
  // yields 123 and 0123 yields 0. Brackets and escaped quotes inside strings must not end the
  // container early.
  const Case cases[] = {
      {"[1,2]", "[1,2]"},
      {" \n\t[ 1 , 2 ] ", "[ 1 , 2 ]"},
      {"[1]garbage", "[1]"},
      {"[1] [2]", "[1]"},
      {R"({"a":"]}"} ]])", R"({"a":"]}"})"},
      {R"(["\"]", "\\"]x)", R"(["\"]", "\\"])"},
      {"123abc", "123"},
      {"0123", "0"},
      {"-1.5e+3,", "-1.5e+3"},
      {"truex", "true"},
      {"null", "null"},
      {R"("a\u00e9\n")", R"("a\u00e9\n")"},
      {"\"\xff\xfe\"", "\"\xff\xfe\""},  // invalid UTF-8 passes the scanner
  };
  for (const auto& c : cases) {
    auto r = FirstValue(c.body);
    // ASSERT instead of EXPECT, because the dereference below needs a successful result.
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(*r, c.value);
  }
}

TEST(FirstValueTest, Errors) {
  struct Case {
    std::string body;
    const char* err;
  };
  // The messages are compared whole, so offsets count from the start of the body, leading white
  // space included: in "  ]" the bracket is at 2. Input that stops early must give "unexpected
  // EOF", while a wrong byte names itself.
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t\r ", "EOF"},
      {"[", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {R"({"a")", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"(["abc)", "unexpected EOF"},
      {R"(["\u12)", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"x", "invalid character 'x' at offset 0 looking for beginning of value"},
      {"  ]", "invalid character ']' at offset 2 looking for beginning of value"},
      {"[1,]", "invalid character ']' at offset 3 looking for beginning of value"},
      {"[1 2]", "invalid character '2' at offset 3 after array element"},
      {"[01]", "invalid character '1' at offset 2 after array element"},
      {R"({"a" 1})", "invalid character '1' at offset 5 after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' at offset 7 after object key:value pair"},
      {R"({1:2})", "invalid character '1' at offset 1 looking for beginning of object key string"},
      {R"({"a":1,})",
       "invalid character '}' at offset 7 looking for beginning of object key string"},
      {"\"a\tb\"", "invalid character '\\t' at offset 2 in string literal"},
      {"\"\x01\"", "invalid character 0x01 at offset 1 in string literal"},
      {R"("\x")", "invalid character 'x' at offset 2 in string escape code"},
      {R"("\u12g4")", "invalid character 'g' at offset 5 in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' at offset 1 in numeric literal"},
      {"[1.e5]", "invalid character 'e' at offset 3 after decimal point in numeric literal"},
      {"[1e+]", "invalid character ']' at offset 4 in exponent of numeric literal"},
      {"[tru]", "invalid character ']' at offset 4 in literal true (expecting 'e')"},
      {"nul", "unexpected EOF"},
      {"[nulL]", "invalid character 'L' at offset 4 in literal null (expecting 'l')"},
      {"\xc3\xa9", "invalid character 0xc3 at offset 0 looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = FirstValue(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.err) << c.body;
  }
  // The table compares only messages, so the error kind of an empty body is checked here.
  EXPECT_TRUE(FirstValue("").error().Is(ErrorKind::kEndOfInput));
}

TEST(FirstValueTest, NestingLimit) {
  // Exactly kMaxDepth levels is the deepest accepted nesting; the next test string has one more.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(FirstValue(ok).ok());
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto r = FirstValue(deep);
  ASSERT_FALSE(r.ok());
  // Offsets start at 0, so 10000 is the position of the 10001st bracket, the first one refused.
  EXPECT_EQ(r.error().message(), "nesting deeper than 10000 levels at offset 10000");
  // Far deeper input must not exhaust the stack.
  EXPECT_FALSE(FirstValue(std::string(1000000, '[')).ok());
}

TEST(JsonInputTest, UnescapeAndFold) {
  EXPECT_EQ(Unescape(R"(a\"b\\c\/d\b\f\n\r\t)"), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(Unescape(R"(\u00e9\u20ac)"), "\xc3\xa9\xe2\x82\xac");
  // A surrogate pair must join into the single character U+1F600, four bytes in UTF-8.
  EXPECT_EQ(Unescape(R"(\ud83d\ude00)"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(Unescape(R"(\ud800x)"), "\xef\xbf\xbdx");
  // An unpaired high surrogate must not swallow the escape after it: the replacement character
  // comes first, then the A.
  EXPECT_EQ(Unescape(R"(\ud800\u0041)"),
            "\xef\xbf\xbd"
            "A");
  EXPECT_EQ(Unescape(R"(\udc00)"), "\xef\xbf\xbd");

  EXPECT_EQ(FoldKey("ClusterID"), "clusterid");
  // An escaped letter has to fold like a plain one, so this fails if folding runs before
  // unescaping.
  EXPECT_EQ(FoldKey(R"(\u0046eatures)"), "features");
  EXPECT_EQ(FoldKey("\xc5\xbftat\xc5\xbf"), "stats");
  EXPECT_EQ(FoldKey("\xe2\x84\xaa"), "k");
  EXPECT_EQ(FoldKey("\xc3\x89"), "\xc3\x89");  // only ASCII letters fold
}

TEST(JsonInputTest, ParseInt64) {
  struct Case {
    const char* token;
    std::optional<int64_t> want;
  };
  // Covers both ends of the range and the first value above it. 1.0 and 1e2 are refused although
  // they equal whole numbers, because only the written form counts.
  const Case cases[] = {
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.token), c.want) << c.token;
}

}  // namespace
}  // namespace nalu::records::json
