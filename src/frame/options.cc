/*
 * Composes the database connection string and binds the command-line flags to the fields of an
 * Options record. Each flag takes the field's current value as its default, so values already in
 * the record at registration survive as defaults.
 */
#include "frame/options.h"

#include "util/format.h"

namespace nalu::frame {

std::string PostgresConnection::String() const {
  if (!connection_string.empty()) return connection_string;
  return Format("postgresql://%v:%v@%v:%v/%v?sslmode=%v", user, password, host, port, db_name,
                ssl_mode);
}

void AddCommandLineArguments(FlagSet& flags, Options& o) {
  flags.StringVar(&o.address, "address", o.address, "address to listen on");
  flags.LevelVar(&o.log_level, "log-level", o.log_level, "the log-level to use");
  // Only the path is stored; registering or parsing the flag opens no file.
  flags.StringVar(&o.tls_cert, "tlscert", o.tls_cert,
                  "path to the tls cert to use when serving via https");
  flags.StringVar(&o.tls_key, "tlskey", o.tls_key,
                  "path to the tls key to use when serving via https");
  flags.DurationVar(&o.summary_update_interval, "summary-update-interval",
                    o.summary_update_interval, "the interval used to update the usage summary");
  flags.BoolVar(&o.migrate, "migrate", o.migrate,
                "This option is used for enabling/disabling the automatic migration of the "
                "database at startup. Enabled by default.");
  // Must be a reference: the flags keep pointers to these fields, and with a copy, later parsing
  // would write to a dead local.
  PostgresConnection& pg = o.postgres;
  flags.StringVar(&pg.host, "pghost", pg.host,
                  "The host where postgres is running, if no connection string is given.");
  // The port stays text and is not checked as a number here, since String() only pastes it in.
  flags.StringVar(&pg.port, "pgport", pg.port,
                  "The port postgres is running on, if no connection string is given.");
  flags.StringVar(&pg.db_name, "db", pg.db_name,
                  "The sql database name to connect to, if no connection string is given.");
  flags.StringVar(&pg.user, "pguser", pg.user,
                  "The user to use when connecting to sql db, if no connection string is given.");
  flags.StringVar(&pg.password, "pgpass", pg.password,
                  "The password to use, if no connection string is given.");
  flags.StringVar(&pg.ssl_mode, "pgsslmode", pg.ssl_mode,
                  "The SSL mode to use, if no connection string is given.");
  flags.StringVar(&pg.connection_string, "connection-string", pg.connection_string,
                  "The connection string to use. Will override any individual postgres options.");
  // The runtime user and password never enter String(); SetupLila passes them on beside the
  // connection string.
  flags.StringVar(&pg.runtime_user, "runtime-user", pg.runtime_user,
                  "Additional user which will receive database permissions during migrations. "
                  "The server will also use this user if a connection string is given after "
                  "migrations are complete.");
  flags.StringVar(&pg.runtime_password, "runtime-password", pg.runtime_password,
                  "Database password for the user used after migrations are complete.");
}

}  // namespace nalu::frame
