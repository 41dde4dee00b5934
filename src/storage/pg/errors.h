// Error values of the PostgreSQL client layer and the redaction of
// connection strings.
//
// Server errors become `Error`s whose message is the server's primary text
// and whose SQLSTATE is kept; the SQLSTATE class picks the kind. No message
// of this layer carries a password: connection strings are redacted before
// they can reach a text. All functions are pure and thread-safe.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace nalu::pg {

// The fields of a server error report (PQresultErrorField).
struct ServerError {
  std::string severity;  // "ERROR", "FATAL", ...
  std::string sqlstate;
  std::string primary;
  std::string detail;
  std::string hint;
  int position = 0;  // 1-based character offset in the statement, 0 if none
};

ServerError ServerErrorFromResult(const PGresult* res);

// A message of libpq's (null: "") without the line feed and blanks it ends
// with.
std::string LibpqMessage(const char* message);

// The kind for a SQLSTATE: class 08 -> kConnection, 57014 -> kCancelled,
// classes 22 and 23 -> kInvalidInput, everything else kDatabase.
ErrorKind KindForSqlstate(std::string_view sqlstate);

// True for the SQLSTATEs after which a session must not be used again,
// though libpq may still count it as open: 25006 read_only_sql_transaction
// (the server is a standby, or was made read-only: a writable one is to be
// found by connecting anew), and the operator-intervention codes 57P01
// admin_shutdown, 57P02 crash_shutdown and 57P03 cannot_connect_now (the
// server ends its sessions or takes none).
bool EndsSession(std::string_view sqlstate);

// An Error with the primary text, the SQLSTATE and its kind.
Error ToError(const ServerError& e);

// The whole report in one line: "ERROR: <primary> (SQLSTATE <code>)".
std::string FullText(const ServerError& e);

// The connection string (URI or key=value form) with any password replaced
// by "xxxxx".
std::string RedactConnString(std::string_view conn_string);

// `message` with every occurrence of the connection string replaced by its
// redacted form and of its password by "xxxxx".
std::string ScrubSecrets(std::string_view message, std::string_view conn_string);

}  // namespace nalu::pg
