/*
 * Turns libpq's error reports into ServerErrors and these into Errors or one-line texts, and masks
 * passwords. Redaction works on the offsets that ConnParams finds in a connection string;
 * ScrubSecrets first swaps the whole string for its redacted form and then looks for the password
 * standing alone.
 */
#include "storage/pg/errors.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/pg/conn_string.h"

namespace nalu::pg {

namespace {

constexpr std::string_view kMask = "xxxxx";

std::string Field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  // libpq returns null for a field the report lacks, and a std::string must not be built from
  // null.
  return v ? v : "";
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop would insert `to` without end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Goes on behind the inserted text. With "xxxx" replaced by "xxxxx", searching from the same
    // place would match the replacement again and never finish.
    pos += to.size();
  }
}

}  // namespace

std::string LibpqMessage(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

ServerError ServerErrorFromResult(const PGresult* res) {
  ServerError e;
  // The severity that is not translated comes first, so that the text does not depend on the
  // server's language; the localized one is the fallback.
  e.severity = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (e.severity.empty()) e.severity = Field(res, PG_DIAG_SEVERITY);
  e.sqlstate = Field(res, PG_DIAG_SQLSTATE);
  e.primary = Field(res, PG_DIAG_MESSAGE_PRIMARY);
  e.detail = Field(res, PG_DIAG_MESSAGE_DETAIL);
  e.hint = Field(res, PG_DIAG_MESSAGE_HINT);
  // A missing position is "", which atoi reads as 0, the value for none.
  e.position = std::atoi(Field(res, PG_DIAG_STATEMENT_POSITION).c_str());
  if (e.primary.empty()) {
    // A client-side failure (lost connection): libpq's own text.
    e.primary = LibpqMessage(PQresultErrorMessage(res));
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

bool EndsSession(std::string_view s) {
  // Whole codes are compared, not the class: 57014, a cancelled statement, shares class 57 and
  // leaves the session usable.
  return s == "25006" || s == "57P01" || s == "57P02" || s == "57P03";
}

Error ToError(const ServerError& e) {
  // Detail, hint and position are not carried over; a caller who needs them must keep the
  // ServerError.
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
  // From the last to the first, so that earlier offsets stay valid.
  const std::vector<ConnParam> params = ConnParams(conn_string);
  for (auto p = params.rbegin(); p != params.rend(); ++p) {
    if (p->key == "password") out.replace(p->value_begin, p->value_end - p->value_begin, kMask);
  }
  return out;
}

std::string ScrubSecrets(std::string_view message, std::string_view conn_string) {
  std::string out(message);
  // The whole string has to go first: once the password inside it was masked, it would no longer
  // match.
  if (!conn_string.empty()) ReplaceAll(out, conn_string, RedactConnString(conn_string));
  for (const ConnParam& p : ConnParams(conn_string)) {
    if (p.key != "password") continue;
    // Very short passwords would garble every message; they can only reach
    // a text inside the connection string, which is replaced above.
    for (const std::string& pw :
         {std::string(conn_string.substr(p.value_begin, p.value_end - p.value_begin)),
          ConnParamValue(conn_string, p)}) {
      // A URI password pa%24%24word is looked for in that spelling and then as pa$$word, since a
      // message may quote either.
      if (pw.size() >= 4 && pw != kMask) ReplaceAll(out, pw, kMask);
    }
  }
  return out;
}

}  // namespace nalu::pg
