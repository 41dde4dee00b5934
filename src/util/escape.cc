/*
 * Escapes text in one pass, copying unchanged stretches in bulk and writing replacements between
 * them. ASCII bytes are decided by the chosen style; the others go through the UTF-8 check, which
 * gives the length to step over or 0 for an invalid byte. The hex helpers write the numeric
 * escapes for both styles.
 */
#include "util/escape.h"

#include "util/hex.h"

namespace nalu {

size_t ValidUTF8RuneLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (byte(i + k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // Bytes 80 to BF can only continue a sequence, and C0 or C1 could only start overlong two-byte
  // forms.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    // ED A0 80 would decode to U+D800, the first surrogate.
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  AppendHexByte(out, static_cast<unsigned char>(v >> 8));
  AppendHexByte(out, static_cast<unsigned char>(v));
}

namespace {

void AppendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  AppendHexByte(out, c);
}

// True for the ASCII bytes that `style` writes unchanged.
bool Plain(unsigned char c, EscapeStyle style) {
  // DEL differs by style: the JSON style leaves it as it is, while the text style escapes it.
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  if (style == EscapeStyle::kJSON) return c != '<' && c != '>' && c != '&';
  return c != 0x7F;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, EscapeStyle style) {
  const bool json = style == EscapeStyle::kJSON;
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Copies the pending bytes from `start` up to `i`, so it has to run before the replacement is
  // appended and before `i` moves on.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (Plain(c, style)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (json) {
            AppendUnicodeEscape(out, c);
          } else {
            AppendByteEscape(out, c);
          }
          break;
      }
      start = ++i;
      continue;
    }
    size_t n = ValidUTF8RuneLength(s, i);
    if (n == 0) {
      flush();
      if (json) {
        out += "\\ufffd";
      } else {
        AppendByteEscape(out, c);
      }
      // Just one byte is consumed, so each byte of a broken sequence is judged anew: E3 80
      // followed by "x" gives two replacements and then the "x".
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (json && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      // The last byte's low bit selects the character: A8 gives 2028 and A9 gives 2029.
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      i += 3;
      start = i;
      continue;
    }
    // A valid sequence is stepped over whole and stays in the pending stretch.
    i += n;
  }
  flush();
}

}  // namespace nalu
