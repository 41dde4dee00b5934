// The service's configuration record. Each field's initializer is its
// default; how the field is named and read on the command line, in the
// environment and in the YAML file is its row in the settings table
// (settings.h).
//
// `Options` is filled once at start (defaults, environment, flags, file,
// flags again; see fill_options.h) and read-only afterwards, so it may be
// read from any thread without locking once filled.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/pricing.h"
#include "util/logging.h"
#include "util/result.h"

namespace nalu::config {

// Database connection settings; a non-empty connection string replaces the
// six individual fields before it.
struct PostgresConnection {
  std::string host = "localhost";
  std::string port = "5433";
  std::string db_name = "naluLicense";
  std::string user = "naluvex";
  std::string password;
  std::string ssl_mode = "disable";
  std::string connection_string;
  std::string runtime_user;
  std::string runtime_password;
  // Opening a connection (the migrator's and the service's) must end within
  // this; zero means no limit. Sent to libpq as connect_timeout in whole
  // seconds, and enforced by the pool itself.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  // The service's statements (not the migrations) are cancelled by the
  // server after this, and given up by the service shortly after; zero
  // means no limit. Off by default: exports stream for as long as the data
  // takes.
  std::chrono::nanoseconds statement_timeout{0};
  // Most pooled connections that streaming replies (CSV listings, the
  // export) may hold at once, so that a stalled reader never takes what
  // ingest and summaries need; 0 means half the pool (at least one).
  uint64_t stream_conns = 0;
  // A caller that finds no connection free within this gets an error that
  // handlers answer 503 with Retry-After; zero means waiting without limit.
  std::chrono::nanoseconds acquire_timeout = std::chrono::seconds(5);
  // A second connection string, of a hot standby, for the CSV listings and
  // the export only; empty means none (they use the main one). The runtime
  // user replaces its user as in the main string.
  std::string read_connection_string{};

  // The connection string when set, else
  // "postgresql://<user>:<password>@<host>:<port>/<dbname>?sslmode=<sslmode>"
  // with every part as given (no percent-encoding).
  std::string String() const;
};

struct Options {
  std::string address = "0.0.0.0:8200";
  log::Level log_level = log::Level::kInfo;
  std::string tls_cert;
  std::string tls_key;
  // A PEM file of the CAs that client certificates must chain to. When set
  // (it needs tls_cert and tls_key), a client without such a certificate is
  // refused during the TLS handshake; empty: no client certificate is asked
  // for.
  std::string tls_client_ca;
  std::chrono::nanoseconds summary_update_interval = std::chrono::minutes(1);
  bool migrate = true;
  // A connection is closed when it has not sent a request's complete header
  // block within `header_timeout` (from its start, or from the first byte of
  // a later request), or has sent nothing for `idle_timeout` while waiting
  // for a request. Zero (the default) means no limit.
  std::chrono::nanoseconds header_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  // A connection whose client accepts no byte of a reply for this long is
  // closed (a stalled download then releases its database connection);
  // zero means no limit.
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(60);
  // Most connections served at once; a connection beyond gets a 503 and is
  // closed. Zero means no limit.
  uint64_t max_connections = 0;
  // Most reports worth storing in one POST /usage/features (413 beyond);
  // zero means no limit.
  uint64_t max_reports = 100000;
  // The access-token file (http/access_tokens.h). Empty (the default): no
  // access control, every endpoint is open.
  std::string access_tokens;
  // With access tokens: whether /metrics needs the read right (else it
  // stays open for scrapers).
  bool metrics_auth = false;
  // The browser origins whose pages may read the answers, exactly as
  // browsers send them ("https://billing.example.com"). Empty: see
  // AccessControlOn and the CORS wrapper's default.
  std::vector<std::string> cors_origins;
  PostgresConnection postgres;
  // Shown in every summary; unset times and 0 tokens by default.
  records::Entitlement entitlement;
  // An explicit cost table; none means records::DefaultCostTable().
  std::optional<records::CostTable> costs;
};

// Whether clients must prove who they are: an access-token file or a client
// CA is set. With access control on, the CORS headers go only to the
// origins listed in cors_origins.
bool AccessControlOn(const Options& o);

// Checks that span settings, once every source has been applied: the
// entitlement's end must not lie before its start (when both are set), no
// time-out is negative, and a client CA comes with a certificate and key.
Status CheckOptions(const Options& o);

}  // namespace nalu::config
