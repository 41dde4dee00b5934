/*
 * Builds CSV text by appending to a string the caller owns, so repeated calls accumulate records.
 * Each field is examined as a whole first, and the answer picks either a plain copy or a quoted
 * copy that doubles inner quotes. The test decodes just the first character, since white space
 * matters only there.
 */
#include "util/csv.h"

#include <cstdint>

#include "util/escape.h"

namespace nalu {

namespace {

// Decodes the UTF-8 sequence at the start of `s` (length `n`, from
// ValidUTF8RuneLength).
uint32_t DecodeRune(std::string_view s, size_t n) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  // `n` must be 1 to 4: a length of 0 would reach the default branch and read four bytes. For C2
  // A0, (0x02 << 6) | 0x20 gives 0xA0.
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Unicode's White_Space property.
bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool CSVFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  // One pass over the bytes: find_first_of would search the set once per byte.
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  // Index 0 exists because empty fields returned above. An invalid first sequence gives 0 and does
  // not by itself cause quoting.
  size_t n = ValidUTF8RuneLength(field, 0);
  return n != 0 && IsSpaceRune(DecodeRune(field, n));
}

void AppendCSVRecord(std::string& out, std::span<const std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    if (!CSVFieldNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

void AppendCSVRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  AppendCSVRecord(out, std::span<const std::string_view>(fields.begin(), fields.size()));
}

}  // namespace nalu
