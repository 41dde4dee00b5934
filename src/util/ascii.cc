/*
 * Folds and trims byte by byte, without consulting the locale, so UTF-8 sequences pass through
 * unchanged.
 */
#include "util/ascii.h"

namespace nalu::util {

namespace {

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s, std::string_view blanks) {
  const size_t first = s.find_first_not_of(blanks);
  // All blanks or empty: without this return, substr would get npos as its start and throw.
  if (first == std::string_view::npos) return {};
  // For "  ab " first is 2 and last is 3, giving length 2.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace nalu::util
