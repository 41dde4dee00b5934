/*
 * Converts between bytes and hexadecimal text. Encoding looks both halves of a byte up in one
 * digit table; decoding walks the text once, joins two digit values into each byte and stops with
 * an Error at the first character that is no digit.
 */
#include "util/hex.h"

namespace nalu {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

Error InvalidDigit(std::string_view digits, size_t offset) {
  const auto c = static_cast<unsigned char>(digits[offset]);
  std::string shown;
  // Space and the quote itself go to the 0x form too, since neither reads clearly between single
  // quotes.
  if (c > 0x20 && c < 0x7F && c != '\'') {
    shown = std::string("'") + static_cast<char>(c) + "'";
  } else {
    shown = "0x";
    AppendHexByte(shown, c);
  }
  return Error("invalid hexadecimal digit " + shown + " at offset " + std::to_string(offset),
               ErrorKind::kInvalidInput);
}

}  // namespace

void AppendHexByte(std::string& out, unsigned char b) {
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) AppendHexByte(out, b);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> HexDecode(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); ++i) {
    const int v = HexDigitValue(digits[i]);
    if (v < 0) return InvalidDigit(digits, i);
    if (i % 2 == 0) {
      // The first digit of a pair opens a byte and the second fills its low half: "4f" gives 0x40,
      // then 0x40 | 0xf = 0x4f.
      out += static_cast<char>(v << 4);
    } else {
      out.back() = static_cast<char>(out.back() | v);
    }
  }
  if (digits.size() % 2 == 1) {
    return Error("odd number of hexadecimal digits: " + std::to_string(digits.size()),
                 ErrorKind::kInvalidInput);
  }
  return out;
}

}  // namespace nalu
