/*
 * Turns one table of settings into command-line flags bound to an Options record. The table is
 * built on the first call of Settings, and its rows hold no pointer to a record: each has a
 * function that picks its field out of the record it is given, so one table serves all records.
 * AddCommandLineArguments walks the rows, chooses by kind a form (the parser and formatter of one
 * value type) and passes it to Bind, which registers a flag on the row's field. The forms defined
 * here are statics shared by all flag sets.
 */
#include "config/settings.h"

#include <memory>
#include <utility>

#include "config/setting_values.h"

namespace nalu::config {

namespace {

// The field `member` of an Options record `o`.
#define NALU_FIELD(member) [](Options& o) -> SettingField { return &o.member; }

// The columns follow the member order of Setting: kind, flag, variable, fallback variable, field
// name, section, key, help, field. Six of them in a row are string views, so two swapped texts
// still compile. The kind must agree with the type of the field named in NALU_FIELD; the compiler
// does not check this either, and a wrong pair aborts in FieldOf once the flags are registered.
std::vector<Setting> MakeSettings() {
  using K = SettingKind;
  // The names are views of string literals, which last as long as the program. A name put together
  // at run time would leave its view dangling. The help is an owned string for that reason: the
  // costs row joins its text with the default table while the list is built.
  return {
      {K::kText, "address", "ADDRESS", "", "Address", "", "address", "address to listen on",
       NALU_FIELD(address)},
      {K::kLevel, "log-level", "LOGLEVEL", "", "LogLevel", "", "log-level", "the log-level to use",
       NALU_FIELD(log_level)},
      {K::kText, "tlscert", "TLSCERT", "", "TLSCert", "", "tls-cert",
       "path to the tls cert to use when serving via https", NALU_FIELD(tls_cert)},
      {K::kText, "tlskey", "TLSKEY", "", "TLSKey", "", "tls-key",
       "path to the tls key to use when serving via https", NALU_FIELD(tls_key)},
      {K::kText, "tlsclientca", "TLSCLIENTCA", "", "TLSClientCA", "", "tls-client-ca",
       "path to a PEM file of the CAs that client certificates must chain to; https clients "
       "without such a certificate are refused (needs tlscert and tlskey)",
       NALU_FIELD(tls_client_ca)},
      {K::kDuration, "summary-update-interval", "SUMMARYUPDATEINTERVAL", "",
       "SummaryUpdateInterval", "", "summary-update-interval",
       "the interval used to update the usage summary", NALU_FIELD(summary_update_interval)},
      {K::kBool, "migrate", "MIGRATE", "", "Migrate", "", "migrate",
       "This option is used for enabling/disabling the automatic migration of the database at "
       "startup. Enabled by default.",
       NALU_FIELD(migrate)},
      {K::kDuration, "header-timeout", "HEADERTIMEOUT", "", "HeaderTimeout", "", "header-timeout",
       "time allowed for receiving a request's header block, after which the connection is "
       "closed; 0 means no limit",
       NALU_FIELD(header_timeout)},
      {K::kDuration, "idle-timeout", "IDLETIMEOUT", "", "IdleTimeout", "", "idle-timeout",
       "time a connection may wait for its next request before it is closed; 0 means no limit",
       NALU_FIELD(idle_timeout)},
      {K::kDuration, "send-timeout", "SENDTIMEOUT", "", "SendTimeout", "", "send-timeout",
       "time a client may accept no byte of a reply before its connection is closed; 0 means no "
       "limit",
       NALU_FIELD(send_timeout)},
      {K::kCount, "max-connections", "MAXCONNECTIONS", "", "MaxConnections", "", "max-connections",
       "most connections served at once; one more is answered 503 and closed; 0 means no limit",
       NALU_FIELD(max_connections)},
      {K::kCount, "max-reports", "MAXREPORTS", "", "MaxReports", "", "max-reports",
       "most reports worth storing in one POST /usage/features (413 beyond); 0 means no limit",
       NALU_FIELD(max_reports)},
      {K::kText, "access-tokens", "ACCESSTOKENS", "", "AccessTokens", "", "access-tokens",
       "path to the access-token file (lines of <name> sha256:<hex> <rights>); when set, "
       "recording needs the right record and every read endpoint and the page the right read; "
       "empty means no access control",
       NALU_FIELD(access_tokens)},
      {K::kBool, "metrics-auth", "METRICSAUTH", "", "MetricsAuth", "", "metrics-auth",
       "with access tokens, /metrics needs the right read too (else it stays open)",
       NALU_FIELD(metrics_auth)},
      {K::kOrigins, "cors-origins", "CORSORIGINS", "", "CORSOrigins", "", "cors-origins",
       "browser origins whose pages may read the answers, such as https://billing.example.com, "
       "separated by commas; when empty, every origin may, unless access tokens or a client CA "
       "are set, and then none",
       NALU_FIELD(cors_origins)},

      {K::kText, "pghost", "POSTGRES_HOST", "", "Postgres.Host", "postgres", "host",
       "The host where postgres is running, if no connection string is given.",
       NALU_FIELD(postgres.host)},
      {K::kText, "pgport", "POSTGRES_PORT", "", "Postgres.Port", "postgres", "port",
       "The port postgres is running on, if no connection string is given.",
       NALU_FIELD(postgres.port)},
      {K::kText, "db", "POSTGRES_DBNAME", "", "Postgres.DBName", "postgres", "dbname",
       "The sql database name to connect to, if no connection string is given.",
       NALU_FIELD(postgres.db_name)},
      {K::kText, "pguser", "POSTGRES_USER", "", "Postgres.User", "postgres", "user",
       "The user to use when connecting to sql db, if no connection string is given.",
       NALU_FIELD(postgres.user)},
      {K::kText, "pgpass", "POSTGRES_PASSWORD", "", "Postgres.Password", "postgres", "password",
       "The password to use, if no connection string is given.", NALU_FIELD(postgres.password)},
      {K::kText, "pgsslmode", "POSTGRES_SSLMODE", "", "Postgres.SSLMode", "postgres", "sslmode",
       "The SSL mode to use, if no connection string is given.", NALU_FIELD(postgres.ssl_mode)},
      {K::kText, "connection-string", "POSTGRES_POSTGRES_CONNECTION_STRING",
       "POSTGRES_CONNECTION_STRING", "Postgres.ConnectionString", "postgres", "connection-string",
       "The connection string to use. Will override any individual postgres options.",
       NALU_FIELD(postgres.connection_string)},
      {K::kText, "runtime-user", "POSTGRES_RUNTIMEUSER", "", "Postgres.RuntimeUser", "postgres",
       "runtime-user",
       "Additional user which will receive database permissions during migrations. The server "
       "will also use this user if a connection string is given after migrations are complete.",
       NALU_FIELD(postgres.runtime_user)},
      {K::kText, "runtime-password", "POSTGRES_RUNTIMEPASSWORD", "", "Postgres.RuntimePassword",
       "postgres", "runtime-password",
       "Database password for the user used after migrations are complete.",
       NALU_FIELD(postgres.runtime_password)},
      {K::kText, "read-connection-string", "POSTGRES_READCONNECTIONSTRING", "",
       "Postgres.ReadConnectionString", "postgres", "read-connection-string",
       "connection string of a hot standby that serves the CSV listings and the export (their "
       "rows may lag the primary's); empty means the main connection",
       NALU_FIELD(postgres.read_connection_string)},
      {K::kDuration, "pg-connect-timeout", "POSTGRES_CONNECTTIMEOUT", "", "Postgres.ConnectTimeout",
       "postgres", "connect-timeout",
       "time allowed for opening a database connection to one host (with several, the next is "
       "tried); 0 means no limit",
       NALU_FIELD(postgres.connect_timeout)},
      {K::kDuration, "pg-statement-timeout", "POSTGRES_STATEMENTTIMEOUT", "",
       "Postgres.StatementTimeout", "postgres", "statement-timeout",
       "time allowed for each database statement of the service (not the migrations); 0 means "
       "no limit",
       NALU_FIELD(postgres.statement_timeout)},
      {K::kCount, "pg-stream-conns", "POSTGRES_STREAMCONNS", "", "Postgres.StreamConns", "postgres",
       "stream-conns",
       "most database connections that streaming replies (CSV listings, the export) may hold at "
       "once; 0 means half the pool",
       NALU_FIELD(postgres.stream_conns)},
      {K::kDuration, "pg-acquire-timeout", "POSTGRES_ACQUIRETIMEOUT", "", "Postgres.AcquireTimeout",
       "postgres", "acquire-timeout",
       "time a request may wait for a free database connection before it is answered 503; 0 "
       "means no limit",
       NALU_FIELD(postgres.acquire_timeout)},

      {K::kTime, "entitlement-start", "ENTITLEMENT_START", "", "Entitlement.Start", "entitlement",
       "start",
       "start of the entitlement period shown in the usage summaries (RFC 3339, such as "
       "2024-01-01T00:00:00Z)",
       NALU_FIELD(entitlement.Start)},
      {K::kTime, "entitlement-end", "ENTITLEMENT_END", "", "Entitlement.End", "entitlement", "end",
       "end of the entitlement period shown in the usage summaries (RFC 3339)",
       NALU_FIELD(entitlement.End)},
      {K::kTokens, "entitled", "ENTITLEMENT_ENTITLED", "", "Entitlement.Entitled", "entitlement",
       "entitled", "tokens entitled in the entitlement period", NALU_FIELD(entitlement.Entitled)},
      {K::kCostTable, "costs", "COSTS", "", "Costs", "", "costs",
       "token cost table as <feature bits>=<cost> entries separated by commas; replaces the "
       "default table " +
           CostTableText(records::DefaultCostTable()),
       NALU_FIELD(costs)},
  };
}

#undef NALU_FIELD

// The flag forms of the kinds that flags.h does not know.
const FlagForm<uint64_t>& CountForm() {
  // Initialized once, on the first call, even when several threads make it together. The reference
  // handed out stays valid until the program ends, so it does not matter how long a flag keeps it.
  // The zero text is what format writes for 0.
  static const FlagForm<uint64_t> kForm{
      .type_name = "uint",
      .zero_text = "0",
      .parse = ParseCount,
      .format = [](const uint64_t& v) { return std::to_string(v); },
  };
  return kForm;
}

// Differs from CountForm in the parser alone. Counts and token numbers are both uint64_t fields,
// so the field type cannot tell them apart; the row's kind decides which of the two forms is used.
const FlagForm<uint64_t>& TokensForm() {
  static const FlagForm<uint64_t> kForm{
      .type_name = "uint",
      .zero_text = "0",
      .parse = ParseTokens,
      .format = [](const uint64_t& v) { return std::to_string(v); },
  };
  return kForm;
}

// The unset time reads and writes as 0001-01-01T00:00:00Z.
const FlagForm<Time>& TimeForm() {
  // The zero text comes from formatting a default Time rather than from a literal, so it cannot
  // drift from what format writes for an unset field.
  static const FlagForm<Time> kForm{
      .type_name = "time",
      .zero_text = Time().FormatRFC3339Nano(),
      .parse = ParseSettingTime,
      .format = [](const Time& v) { return v.FormatRFC3339Nano(); },
  };
  return kForm;
}

// None (the default table) shows as the empty text.
const FlagForm<std::optional<records::CostTable>>& CostTableForm() {
  // The field is an optional so that "no table given" stays distinct from a table. The two
  // directions are not mirror images: none is written as the empty text, but ParseCostTable
  // refuses an empty table, so parse yields either a table or an error and cannot set a field back
  // to none.
  static const FlagForm<std::optional<records::CostTable>> kForm{
      .type_name = "value",
      .zero_text = "",
      .parse = [](std::string_view text) -> Result<std::optional<records::CostTable>> {
        // ParseCostTable gives a plain table while the form needs an optional one, hence this
        // wrapper. The text "1=2" becomes an optional holding one entry, features 1 at cost 2.
        auto t = ParseCostTable(text);
        // The error passes through unchanged, so it still names the entry and the fault.
        if (!t.ok()) return t.error();
        return std::optional<records::CostTable>(std::move(*t));
      },
      .format = [](const std::optional<records::CostTable>& v) -> std::string {
        // Tests whether a table is present, not whether it has entries.
        return v ? CostTableText(*v) : "";
      },
  };
  return kForm;
}

// The empty list shows as the empty text.
const FlagForm<std::vector<std::string>>& OriginsForm() {
  // Both functions already have the types the form needs, so no wrapper is required. Unlike the
  // cost table, the empty text reads back as the empty list, which lets a flag clear origins set
  // earlier.
  static const FlagForm<std::vector<std::string>> kForm{
      .type_name = "value",
      .zero_text = "",
      .parse = ParseOrigins,
      .format = OriginsText,
  };
  return kForm;
}

// T is deduced from the form, so the form picked by the caller also decides which field type
// FieldOf asks for. A row whose field has another type aborts here, during registration and before
// an argument is parsed.
template <class T>
void Bind(FlagSet& flags, const Setting& s, Options& o, const FlagForm<T>& form) {
  // The flag set takes ownership of the bound value, which is given the address of the field
  // inside `o`. Copying or moving the record afterwards does not carry the binding along: the
  // flags still refer to the old record.
  flags.Var(std::make_unique<BoundValue<T>>(&FieldOf<T>(s, o), form), s.flag, s.help);
}

}  // namespace

const std::vector<Setting>& Settings() {
  // Building the table on first use, not as a namespace-scope global, means it does not depend on
  // the order in which globals of other source files are initialized. That matters because
  // MakeSettings calls into the pricing code for the default costs.
  static const std::vector<Setting> kSettings = MakeSettings();
  return kSettings;
}

// Set up `o` before this call if its values are to show as defaults. Parsing comes afterwards, on
// `flags`. The setting "entitled", for example, goes through TokensForm to a uint64_t pointer to
// entitlement.Entitled, registered as -entitled.
void AddCommandLineArguments(FlagSet& flags, Options& o) {
  for (const Setting& s : Settings()) {
    // There is no default branch, so compilers that warn about unhandled enumerators can point
    // here when a kind is added. Without a case, a row of the new kind would get no flag, and
    // nothing would fail at run time.
    switch (s.kind) {
      case SettingKind::kText:
        Bind(flags, s, o, StringForm());
        break;
      case SettingKind::kLevel:
        Bind(flags, s, o, LevelForm());
        break;
      case SettingKind::kBool:
        Bind(flags, s, o, BoolForm());
        break;
      case SettingKind::kDuration:
        Bind(flags, s, o, DurationForm());
        break;
      case SettingKind::kCount:
        // Must be the form for uint64_t, as must the one for kTokens; a form of another type would
        // compile and then abort in FieldOf.
        Bind(flags, s, o, CountForm());
        break;
      case SettingKind::kTokens:
        Bind(flags, s, o, TokensForm());
        break;
      case SettingKind::kTime:
        Bind(flags, s, o, TimeForm());
        break;
      case SettingKind::kCostTable:
        // T is the optional table here, not the table itself, because that is the alternative
        // SettingField holds.
        Bind(flags, s, o, CostTableForm());
        break;
      case SettingKind::kOrigins:
        Bind(flags, s, o, OriginsForm());
        break;
    }
  }
}

}  // namespace nalu::config
