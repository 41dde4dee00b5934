#include "storage/pg/errors.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace nalu::pg {

namespace {

constexpr std::string_view kMask = "xxxxx";

std::string Field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? v : "";
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool IsUri(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

// Locates the password in a connection string: [begin, end) offsets, or
// npos when there is none. Several may exist (URI user info and a
// "password" query parameter, or repeated keys); `from` continues a search.
std::pair<size_t, size_t> FindPassword(std::string_view s, size_t from) {
  constexpr auto npos = std::string_view::npos;
  if (IsUri(s)) {
    size_t scheme_end = s.find("://") + 3;
    size_t auth_end = s.find_first_of("/?#", scheme_end);
    if (auth_end == npos) auth_end = s.size();
    size_t at = s.rfind('@', auth_end);
    if (from <= scheme_end && at != npos && at >= scheme_end) {
      size_t colon = s.find(':', scheme_end);
      if (colon != npos && colon < at) return {colon + 1, at};
    }
    size_t q = s.find('?', scheme_end);
    size_t pos = std::max(from, q == npos ? s.size() : q);
    while (pos < s.size()) {
      size_t key = s.find("password=", pos);
      if (key == npos) break;
      if (key > 0 && (s[key - 1] == '?' || s[key - 1] == '&')) {
        size_t b = key + 9;
        size_t e = s.find_first_of("&#", b);
        return {b, e == npos ? s.size() : e};
      }
      pos = key + 1;
    }
    return {npos, npos};
  }
  size_t pos = from;
  while (pos < s.size()) {
    size_t key = s.find("password", pos);
    if (key == npos) break;
    bool starts_word = key == 0 || s[key - 1] == ' ' || s[key - 1] == '\t';
    size_t k = key + 8;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    if (!starts_word || k >= s.size() || s[k] != '=') {
      pos = key + 1;
      continue;
    }
    ++k;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    if (k < s.size() && s[k] == '\'') {
      size_t e = k + 1;
      while (e < s.size() && s[e] != '\'') e += s[e] == '\\' ? 2 : 1;
      return {k + 1, std::min(e, s.size())};
    }
    size_t e = s.find_first_of(" \t", k);
    return {k, e == npos ? s.size() : e};
  }
  return {npos, npos};
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

ServerError ServerErrorFromResult(const PGresult* res) {
  ServerError e;
  e.severity = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (e.severity.empty()) e.severity = Field(res, PG_DIAG_SEVERITY);
  e.sqlstate = Field(res, PG_DIAG_SQLSTATE);
  e.primary = Field(res, PG_DIAG_MESSAGE_PRIMARY);
  e.detail = Field(res, PG_DIAG_MESSAGE_DETAIL);
  e.hint = Field(res, PG_DIAG_MESSAGE_HINT);
  e.position = std::atoi(Field(res, PG_DIAG_STATEMENT_POSITION).c_str());
  if (e.primary.empty()) {
    // A client-side failure (lost connection): libpq's own text.
    std::string msg = PQresultErrorMessage(res);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    e.primary = msg;
  }
  return e;
}

ErrorKind KindForSqlstate(std::string_view s) {
  if (s == "57014") return ErrorKind::kCancelled;
  if (s.starts_with("08")) return ErrorKind::kConnection;
  if (s.starts_with("22") || s.starts_with("23")) return ErrorKind::kInvalidInput;
  if (s.empty()) return ErrorKind::kConnection;  // no report from the server
  return ErrorKind::kDatabase;
}

Error ToError(const ServerError& e) {
  Error err(e.primary, KindForSqlstate(e.sqlstate));
  err.set_sqlstate(e.sqlstate);
  return err;
}

std::string FullText(const ServerError& e) {
  std::string out = (e.severity.empty() ? std::string("ERROR") : e.severity) + ": " + e.primary;
  if (!e.sqlstate.empty()) out += " (SQLSTATE " + e.sqlstate + ")";
  return out;
}

std::string RedactConnString(std::string_view conn_string) {
  std::string out(conn_string);
  size_t from = 0;
  while (true) {
    auto [b, e] = FindPassword(out, from);
    if (b == std::string::npos) break;
    out.replace(b, e - b, kMask);
    from = b + kMask.size();
  }
  return out;
}

std::string ScrubSecrets(std::string_view message, std::string_view conn_string) {
  std::string out(message);
  if (!conn_string.empty()) ReplaceAll(out, conn_string, RedactConnString(conn_string));
  size_t from = 0;
  while (true) {
    auto [b, e] = FindPassword(conn_string, from);
    if (b == std::string::npos) break;
    std::string_view pw = conn_string.substr(b, e - b);
    // Very short passwords would garble every message; they can only reach
    // a text inside the connection string, which is replaced above.
    if (pw.size() >= 4 && pw != kMask) {
      ReplaceAll(out, pw, kMask);
      if (IsUri(conn_string)) ReplaceAll(out, PercentDecode(pw), kMask);
    }
    from = e;
  }
  return out;
}

}  // namespace nalu::pg
