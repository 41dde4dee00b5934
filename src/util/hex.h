// Hexadecimal text: the one encoder and decoder of the service (IDs, trace
// ids, \u escapes, bytes shown in messages). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace nalu {

// Lower-case hexadecimal digits of the bytes, two per byte, high half first.
std::string HexEncode(std::string_view bytes);
// Appends the two lower-case digits of `b`, high half first.
void AppendHexByte(std::string& out, unsigned char b);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
int HexDigitValue(char c);

// Decodes hexadecimal text (either case), two digits per byte. Errors
// (kInvalidInput): "invalid hexadecimal digit 'g' at offset 7" (bytes that
// are not printable ASCII shown as 0x0a), reported for the first bad digit,
// even a trailing odd one; then "odd number of hexadecimal digits: 41".
Result<std::string> HexDecode(std::string_view digits);

}  // namespace nalu
