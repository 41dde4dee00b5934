/*
 * Scans a connection string into settings that hold offsets into its text rather than copies of
 * the values, picking the URI or the key=value scanner by the scheme prefix. Reading a value
 * undoes the escaping of that form, and removing a setting erases the text between its offsets. An
 * erasure shifts what follows it, so offsets found earlier no longer fit and the string has to be
 * scanned again.
 */
#include "storage/pg/conn_string.h"

namespace nalu::pg {

namespace {

constexpr auto npos = std::string_view::npos;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands: "%40" gives 4 * 16 + 0 = 64,
    // which is '@', while "a%4" stays "a%4".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Call only once IsConnURI holds: without "://" the npos from find plus 3 would wrap around to 2.
void URIParams(std::string_view s, std::vector<ConnParam>& out) {
  const size_t scheme_end = s.find("://") + 3;
  size_t auth_end = s.find_first_of("/?#", scheme_end);
  if (auth_end == npos) auth_end = s.size();
  // The last '@' before the path ends the user info and the first ':' starts the password, so
  // "u:a:b@c@h" yields "a:b@c". A ':' after the '@' belongs to a port.
  const size_t at = s.rfind('@', auth_end);
  if (at != npos && at >= scheme_end) {
    const size_t colon = s.find(':', scheme_end);
    if (colon != npos && colon < at) out.push_back({"password", colon + 1, at, 0, 0});
  }
  size_t q = s.find('?', scheme_end);
  if (q == npos) return;
  const size_t query_end = std::min(s.find('#', q), s.size());
  for (size_t p = q + 1; p < query_end;) {
    size_t e = std::min(s.find('&', p), query_end);
    const size_t eq = s.find('=', p);
    // The search for '=' can run into a later parameter: in "a&b=1" the one found for "a" lies
    // past its end, so "a" is skipped.
    if (eq != npos && eq < e) {
      ConnParam param{PercentDecoded(s.substr(p, eq - p)), eq + 1, e, p, e};
      if (e < query_end) {
        param.erase_end = e + 1;  // "?a=1&b=2" -> "?b=2"
      } else {
        param.erase_begin = p - 1;  // the '?' or '&' before the last one
      }
      out.push_back(std::move(param));
    }
    p = e + 1;
  }
}

void KeyValueParams(std::string_view s, std::vector<ConnParam>& out) {
  size_t p = 0;
  for (;;) {
    while (p < s.size() && IsBlank(s[p])) ++p;
    if (p >= s.size()) return;
    const size_t key_begin = p;
    while (p < s.size() && s[p] != '=' && !IsBlank(s[p])) ++p;
    std::string key(s.substr(key_begin, p - key_begin));
    while (p < s.size() && IsBlank(s[p])) ++p;
    if (p >= s.size() || s[p] != '=') return;
    ++p;
    while (p < s.size() && IsBlank(s[p])) ++p;
    ConnParam param{std::move(key), p, p, key_begin, p};
    if (p < s.size() && s[p] == '\'') {
      size_t e = p + 1;
      while (e < s.size() && s[e] != '\'') e += s[e] == '\\' ? 2 : 1;
      // A backslash skips the character after it, so \' does not end the value. One at the very
      // end of the text steps past it, hence the clamp.
      e = std::min(e, s.size());
      param.value_begin = p + 1;
      param.value_end = e;
      p = std::min(e + 1, s.size());
    } else {
      while (p < s.size() && !IsBlank(s[p])) ++p;
      param.value_end = p;
    }
    while (p < s.size() && IsBlank(s[p])) ++p;
    param.erase_end = p;
    out.push_back(std::move(param));
  }
}

}  // namespace

bool IsConnURI(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

std::vector<ConnParam> ConnParams(std::string_view s) {
  std::vector<ConnParam> out;
  if (IsConnURI(s)) {
    URIParams(s, out);
  } else {
    KeyValueParams(s, out);
  }
  return out;
}

std::string ConnParamValue(std::string_view s, const ConnParam& p) {
  std::string_view raw = s.substr(p.value_begin, p.value_end - p.value_begin);
  if (IsConnURI(s)) return PercentDecoded(raw);
  // An unquoted value has '=' or a blank before it, never a quote.
  const bool quoted = p.value_begin > 0 && s[p.value_begin - 1] == '\'';
  if (!quoted) return std::string(raw);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

std::string TakeConnParam(std::string& s, std::string_view key) {
  for (const ConnParam& p : ConnParams(s)) {
    if (p.key != key || p.erase_end == p.erase_begin) continue;
    // Read before the erasure, while the offsets still fit.
    std::string value = ConnParamValue(s, p);
    s.erase(p.erase_begin, p.erase_end - p.erase_begin);
    return value;
  }
  return "";
}

size_t DropConnParams(std::string& s, std::string_view key) {
  size_t dropped = 0;
  for (bool again = true; again;) {
    again = false;
    for (const ConnParam& p : ConnParams(s)) {
      if (p.key != key || p.erase_end == p.erase_begin) continue;
      s.erase(p.erase_begin, p.erase_end - p.erase_begin);
      ++dropped;
      again = true;  // the offsets after the erased text have moved
      break;
    }
  }
  return dropped;
}

}  // namespace nalu::pg
