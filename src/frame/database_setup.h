// Database preparation at start: the two connection strings, the schema
// migration and the check that the database has the newest schema.
//
// Runs synchronously on the calling thread (the migration engine uses a
// private io_context); the migrator and its connection are closed before it
// returns. No error text carries a password.
#pragma once

#include <chrono>
#include <string>

#include "util/result.h"

namespace nalu::frame {

struct DatabaseOptions {
  std::string connection_string;  // Options.Postgres.String()
  std::string runtime_user;
  std::string runtime_password;
  bool migrate = false;
  // Above zero: set as libpq's connect_timeout (whole seconds, rounded up)
  // in both connection strings, replacing one they carry.
  std::chrono::nanoseconds connect_timeout{0};
};

struct DatabaseSettings {
  // The configured URI in its normalised text form; its user owns the schema.
  std::string admin_connection_string;
  // The admin URI with the runtime user's credentials, or the admin one.
  std::string service_connection_string;
  // The user of the admin string ("" when it names none).
  std::string admin_user;
};

// The two connection strings of `options` (nothing is contacted). Errors:
// "failed to parse connection string: ...", and the runtime role's rules.
Result<DatabaseSettings> ConnectionStrings(const DatabaseOptions& options);

// Builds the connection strings, runs the migrations when `migrate` is on and
// fails unless the database has the latest schema version.
Result<DatabaseSettings> PrepareDatabase(const DatabaseOptions& options);

}  // namespace nalu::frame
