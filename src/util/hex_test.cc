/*
 * Checks the hexadecimal encoder and decoder against each other and against fixed texts. Decoding
 * errors are compared word for word, because the message carries the digit and its offset, and the
 * single-digit lookup is compared with a second computation over the ASCII range.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

namespace nalu {
namespace {

TEST(HexTest, EncodeAndDecodeRoundTrip) {
  // The length is given because the first byte is NUL, which would otherwise end the literal at
  // once.
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(HexEncode(bytes), "00017f80abff");
  EXPECT_EQ(HexEncode(""), "");
  auto back = HexDecode("00017F80aBfF");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, bytes);
}

TEST(HexTest, DecodeErrorsNameTheDigitAndItsOffset) {
  struct Case {
    std::string in;
    const char* err;
  } cases[] = {
      {"abc", "odd number of hexadecimal digits: 3"},
      {"0g", "invalid hexadecimal digit 'g' at offset 1"},
      {"g0", "invalid hexadecimal digit 'g' at offset 0"},
      // A bad trailing odd digit is reported before the odd length.
      {"00z", "invalid hexadecimal digit 'z' at offset 2"},
      {"0 ", "invalid hexadecimal digit 0x20 at offset 1"},
      {"\n0", "invalid hexadecimal digit 0x0a at offset 0"},
      {"0'", "invalid hexadecimal digit 0x27 at offset 1"},
      {"00\xe9", "invalid hexadecimal digit 0xe9 at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput));
  }
}

TEST(HexTest, DigitValues) {
  // With a signed char the increment past 127 gives a negative value, which ends the loop after
  // 128 characters.
  for (char c = 0; c >= 0; ++c) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(HexDigitValue(c), want) << int(c);
  }
  // A byte above 127 lies outside the loop's range and is tried on its own.
  EXPECT_EQ(HexDigitValue('\xe9'), -1);
}

}  // namespace
}  // namespace nalu
