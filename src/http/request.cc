/*
 * Reads query parameters on demand from the raw query text, with nothing cached: each lookup walks
 * the pairs again and decodes them. Query and QueryValues share one walker and differ in what
 * their callback returns: false stops the walk, true continues it.
 */
#include "http/request.h"

#include "util/hex.h"

namespace nalu::http {

namespace {

// Calls fn(key, value) for every "key=value" pair of a raw query, both
// decoded; pairs with a malformed escape are skipped.
template <class Fn>
void ForEachQueryPair(std::string_view query, Fn&& fn) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding a raw ';' is dropped whole, so "a=1;b=2" yields nothing, while an escaped %3B
    // passes.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // Without '=' eq is npos, so the whole pair is the key and the value stays empty.
    if (!PercentDecode(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), value, true)) continue;
    if (!fn(key, value)) return;
  }
}

}  // namespace

bool PercentDecode(std::string_view s, std::string& out, bool plus_as_space) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%2" has size 2 and fails at i = 0, while "%2F" passes and
      // gives 2 * 16 + 15 = 47, '/'.
      if (i + 2 >= s.size()) return false;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string Request::Query(std::string_view name) const {
  std::string found;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k != name) return true;
    found = std::move(v);
    return false;
  });
  return found;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k == name) out.push_back(std::move(v));
    return true;
  });
  return out;
}

std::string Request::URLText() const {
  if (raw_query.empty()) return path;
  return path + "?" + raw_query;
}

}  // namespace nalu::http
