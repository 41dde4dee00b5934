// System and library messages ("No such file or directory") in the
// lower-case style of this service's errors ("no such file or directory").
// An initialism ("EOF") keeps its capitals. Pure function; any thread.
#pragma once

#include <string>

namespace nalu::http {

inline std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace nalu::http
