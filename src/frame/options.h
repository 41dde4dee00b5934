// The service's configuration record and its command-line flags.
//
// `Options` is filled once at start (defaults, environment, flags, file,
// flags again; see fill_options.h) and read-only afterwards, so it may be
// read from any thread without locking once filled.
#pragma once

#include <chrono>
#include <string>

#include "frame/flags.h"
#include "util/logging.h"

namespace nalu::frame {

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
  std::chrono::nanoseconds summary_update_interval = std::chrono::minutes(1);
  bool migrate = true;
  PostgresConnection postgres;
};

// Registers every option's flag (all but "config") on `flags`, bound to its
// field, with the field's current value as default. `o` must outlive `flags`.
void AddCommandLineArguments(FlagSet& flags, Options& o);

}  // namespace nalu::frame
