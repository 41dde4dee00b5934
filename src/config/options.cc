/*
 * Renders the database connection text, tells whether clients must identify themselves, and checks
 * the rules that tie settings together. CheckOptions changes nothing and returns at the first
 * broken rule: time-outs, then the client CA, then the entitlement times. It belongs after the
 * last source, because two sources may each supply half of a pair.
 */
#include "config/options.h"

#include <utility>

#include "util/format.h"

namespace nalu::config {

namespace {

Error Invalid(std::string msg) { return Error(std::move(msg), ErrorKind::kInvalidInput); }

}  // namespace

std::string PostgresConnection::String() const {
  if (!connection_string.empty()) return connection_string;
  return Format("postgresql://%v:%v@%v:%v/%v?sslmode=%v", user, password, host, port, db_name,
                ssl_mode);
}

bool AccessControlOn(const Options& o) {
  return !o.access_tokens.empty() || !o.tls_client_ca.empty();
}

Status CheckOptions(const Options& o) {
  const std::pair<const char*, std::chrono::nanoseconds> timeouts[] = {
      {"header-timeout", o.header_timeout},
      {"idle-timeout", o.idle_timeout},
      {"pg-connect-timeout", o.postgres.connect_timeout},
      {"pg-statement-timeout", o.postgres.statement_timeout},
      {"pg-acquire-timeout", o.postgres.acquire_timeout},
      {"send-timeout", o.send_timeout},
  };
  for (const auto& [name, d] : timeouts) {
    // Zero passes; -5ms for the pool wait gives "pg-acquire-timeout -5ms is negative (0 means no
    // limit)".
    if (d < std::chrono::nanoseconds(0)) {
      return Invalid(Format("%v %v is negative (0 means no limit)", name, FormatDuration(d)));
    }
  }
  if (!o.tls_client_ca.empty() && (o.tls_cert.empty() || o.tls_key.empty())) {
    return Invalid(
        "tls-client-ca needs tls-cert and tls-key: client certificates are only checked over "
        "https");
  }
  const records::Entitlement& e = o.entitlement;
  // An unset time is zero and skips the comparison; equal times pass.
  if (!e.Start.IsZero() && !e.End.IsZero() && e.End < e.Start) {
    return Invalid(Format("entitlement end %v lies before entitlement start %v",
                          e.End.FormatRFC3339Nano(), e.Start.FormatRFC3339Nano()));
  }
  return {};
}

}  // namespace nalu::config
