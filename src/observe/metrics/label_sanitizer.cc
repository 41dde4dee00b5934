/*
 * Converts names to snake case with a fixed chain of regex passes and remembers each result under
 * its raw name.
 */
#include "observe/metrics/label_sanitizer.h"

namespace nalu::metrics {

std::pair<std::string, bool> labelSanitizer::checkCache(std::string_view raw) const {
  ReaderLock lock(lock_);
  auto it = cache_.find(std::string(raw));
  if (it == cache_.end()) return {std::string(), false};
  return {it->second, true};
}

std::string labelSanitizer::sanitize(std::string_view raw) {
  if (auto [cached, found] = checkCache(raw); found) return cached;
  std::string s = std::regex_replace(std::string(raw), invalidLabelChars_, "_");
  // Splits before a capitalized word: HTTPServer becomes HTTP_Server. Lower-casing must wait until
  // both splitting passes have seen the capitals.
  s = std::regex_replace(s, startChars_, "$1_$2");
  s = std::regex_replace(s, midChars_, "$1_$2");
  // Merges doubled underscores, as when a_Bcd became a__Bcd above.
  s = std::regex_replace(s, doubleReplaced_, "_");
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  WriterLock lock(lock_);
  // Threads that miss together store equal values, so the last write changes nothing.
  cache_[std::string(raw)] = s;
  return s;
}

labelSanitizer newLabelSanitizer() { return labelSanitizer(); }

}  // namespace nalu::metrics
