// Backslash escaping of text: the one escaper behind quoted texts in
// messages and log lines (QuoteText) and JSON string literals (JsonWriter).
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nalu {

enum class EscapeStyle {
  // Control bytes and DEL as \xNN, bytes outside valid UTF-8 as \xNN; other
  // text unchanged.
  kText,
  // Control bytes as \u00NN; "<", ">", "&", U+2028 and U+2029 as \u escapes
  // (safe inside HTML); bytes outside valid UTF-8 as \ufffd.
  kJSON,
};

// Appends `s` escaped in `style`, without quotes. Both styles write the
// double quote, backslash, line feed, carriage return and tab as the pairs
// \" \\ \n \r \t (a backslash and one character).
void AppendEscaped(std::string& out, std::string_view s, EscapeStyle style);

// Appends "\u" and the four lower-case hexadecimal digits of `v` (< 0x10000).
void AppendUnicodeEscape(std::string& out, unsigned v);

// Length of the valid UTF-8 sequence that starts at s[i] (i < s.size()), or 0
// when it is invalid (overlong forms, surrogates, values above U+10FFFF).
size_t ValidUTF8RuneLength(std::string_view s, size_t i);

}  // namespace nalu
