#include "config/env_config.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "util/duration.h"
#include "util/format.h"

namespace nalu::config {

namespace {

bool IsSecretVariable(std::string_view variable) {
  return variable.find("PASSWORD") != std::string_view::npos ||
         variable.find("CONNECTION_STRING") != std::string_view::npos;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup EnvFromMap(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Error EnvConversionError(std::string_view variable, std::string_view field, std::string_view value,
                         std::string_view type, std::string_view reason) {
  if (IsSecretVariable(variable)) {
    // The reason may quote the value too, so it goes as well.
    return Errorf("environment variable %s (field %s): <redacted> is not a valid %s", variable,
                  field, type);
  }
  return Error(Format("environment variable %s (field %s): %q is not a valid %s: %s", variable,
                      field, value, type, reason),
               ErrorKind::kInvalidInput);
}

Status FromEnv(Options& o, const EnvLookup& env) {
  auto text = [&](std::string_view variable, std::string& field) {
    if (auto v = env(variable)) field = std::move(*v);
  };

  text("ADDRESS", o.address);
  if (auto v = env("LOGLEVEL")) o.log_level = log::LevelFromString(*v);
  text("TLSCERT", o.tls_cert);
  text("TLSKEY", o.tls_key);
  auto duration = [&](const char* variable, const char* field,
                      std::chrono::nanoseconds& out) -> Status {
    auto v = env(variable);
    if (!v) return {};
    auto d = ParseDuration(*v);
    if (!d.ok()) return EnvConversionError(variable, field, *v, "duration", d.error().message());
    out = *d;
    return {};
  };
  if (Status st =
          duration("SUMMARYUPDATEINTERVAL", "SummaryUpdateInterval", o.summary_update_interval);
      !st.ok())
    return st;
  if (auto v = env("MIGRATE")) {
    auto b = ParseBoolWord(*v);
    if (!b)
      return EnvConversionError(
          "MIGRATE", "Migrate", *v, "boolean",
          "expected 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False");
    o.migrate = *b;
  }
  if (Status st = duration("HEADERTIMEOUT", "HeaderTimeout", o.header_timeout); !st.ok()) return st;
  if (Status st = duration("IDLETIMEOUT", "IdleTimeout", o.idle_timeout); !st.ok()) return st;
  if (Status st = duration("SENDTIMEOUT", "SendTimeout", o.send_timeout); !st.ok()) return st;
  auto count = [&](const char* variable, const char* field, uint64_t& out) -> Status {
    auto v = env(variable);
    if (!v) return {};
    auto n = ParseCount(*v);
    if (!n.ok()) return EnvConversionError(variable, field, *v, "count", n.error().message());
    out = *n;
    return {};
  };
  if (Status st = count("MAXCONNECTIONS", "MaxConnections", o.max_connections); !st.ok()) return st;
  if (Status st = count("MAXREPORTS", "MaxReports", o.max_reports); !st.ok()) return st;

  PostgresConnection& pg = o.postgres;
  text("POSTGRES_HOST", pg.host);
  text("POSTGRES_PORT", pg.port);
  text("POSTGRES_DBNAME", pg.db_name);
  text("POSTGRES_USER", pg.user);
  text("POSTGRES_PASSWORD", pg.password);
  text("POSTGRES_SSLMODE", pg.ssl_mode);
  if (auto v = env("POSTGRES_POSTGRES_CONNECTION_STRING")) {
    pg.connection_string = std::move(*v);
  } else {
    text("POSTGRES_CONNECTION_STRING", pg.connection_string);
  }
  text("POSTGRES_RUNTIMEUSER", pg.runtime_user);
  text("POSTGRES_RUNTIMEPASSWORD", pg.runtime_password);
  if (Status st =
          duration("POSTGRES_CONNECTTIMEOUT", "Postgres.ConnectTimeout", pg.connect_timeout);
      !st.ok())
    return st;
  if (Status st =
          duration("POSTGRES_STATEMENTTIMEOUT", "Postgres.StatementTimeout", pg.statement_timeout);
      !st.ok())
    return st;
  if (Status st = count("POSTGRES_STREAMCONNS", "Postgres.StreamConns", pg.stream_conns); !st.ok())
    return st;
  if (Status st =
          duration("POSTGRES_ACQUIRETIMEOUT", "Postgres.AcquireTimeout", pg.acquire_timeout);
      !st.ok())
    return st;

  // The same text forms as the command line.
  auto typed = [&](const char* variable, const char* field, const char* type, auto parse,
                   auto& out) -> Status {
    auto v = env(variable);
    if (!v) return {};
    auto parsed = parse(*v);
    if (!parsed.ok()) {
      return EnvConversionError(variable, field, *v, type, parsed.error().message());
    }
    out = std::move(*parsed);
    return {};
  };
  usage::Entitlement& e = o.entitlement;
  if (Status st =
          typed("ENTITLEMENT_START", "Entitlement.Start", "time", ParseSettingTime, e.Start);
      !st.ok())
    return st;
  if (Status st = typed("ENTITLEMENT_END", "Entitlement.End", "time", ParseSettingTime, e.End);
      !st.ok())
    return st;
  if (Status st = typed("ENTITLEMENT_ENTITLED", "Entitlement.Entitled", "number of tokens",
                        ParseTokens, e.Entitled);
      !st.ok())
    return st;
  return typed("COSTS", "Costs", "cost table", ParseCostTable, o.costs);
}

}  // namespace nalu::config
