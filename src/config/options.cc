#include "config/options.h"

#include <charconv>
#include <memory>
#include <utility>

#include "util/format.h"

namespace nalu::config {

namespace {

// A signed 64-bit integer in decimal or with a 0x prefix in hexadecimal.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (neg) {
    if (mag > kMinMagnitude) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag >= kMinMagnitude) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error Invalid(std::string msg) { return Error(std::move(msg), ErrorKind::kInvalidInput); }

// A point in time in RFC 3339; the unset time reads and writes as
// 0001-01-01T00:00:00Z.
class TimeValue : public FlagValue {
 public:
  explicit TimeValue(Time* p) : p_(p) {}
  std::string String() const override { return p_->FormatRFC3339Nano(); }
  Status Set(std::string_view text) override {
    auto t = ParseSettingTime(text);
    if (!t.ok()) return t.error();
    *p_ = *t;
    return {};
  }
  std::string TypeName() const override { return "time"; }
  std::string ZeroText() const override { return Time().FormatRFC3339Nano(); }

 private:
  Time* p_;
};

class Uint64Value : public FlagValue {
 public:
  using Parser = Result<uint64_t> (*)(std::string_view);
  explicit Uint64Value(uint64_t* p, Parser parse = ParseTokens) : p_(p), parse_(parse) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view text) override {
    auto v = parse_(text);
    if (!v.ok()) return v.error();
    *p_ = *v;
    return {};
  }
  std::string TypeName() const override { return "uint"; }
  std::string ZeroText() const override { return "0"; }

 private:
  uint64_t* p_;
  Parser parse_;
};

// An explicit cost table; none (the defaults) shows as the empty text.
class CostTableValue : public FlagValue {
 public:
  explicit CostTableValue(std::optional<usage::CostTable>* p) : p_(p) {}
  std::string String() const override { return *p_ ? CostTableText(**p_) : ""; }
  Status Set(std::string_view text) override {
    auto t = ParseCostTable(text);
    if (!t.ok()) return t.error();
    *p_ = std::move(*t);
    return {};
  }
  std::string TypeName() const override { return "value"; }
  std::string ZeroText() const override { return ""; }

 private:
  std::optional<usage::CostTable>* p_;
};

}  // namespace

std::string PostgresConnection::String() const {
  if (!connection_string.empty()) return connection_string;
  return Format("postgresql://%v:%v@%v:%v/%v?sslmode=%v", user, password, host, port, db_name,
                ssl_mode);
}

void AddCommandLineArguments(FlagSet& flags, Options& o) {
  flags.StringVar(&o.address, "address", o.address, "address to listen on");
  flags.LevelVar(&o.log_level, "log-level", o.log_level, "the log-level to use");
  flags.StringVar(&o.tls_cert, "tlscert", o.tls_cert,
                  "path to the tls cert to use when serving via https");
  flags.StringVar(&o.tls_key, "tlskey", o.tls_key,
                  "path to the tls key to use when serving via https");
  flags.DurationVar(&o.summary_update_interval, "summary-update-interval",
                    o.summary_update_interval, "the interval used to update the usage summary");
  flags.BoolVar(&o.migrate, "migrate", o.migrate,
                "This option is used for enabling/disabling the automatic migration of the "
                "database at startup. Enabled by default.");
  PostgresConnection& pg = o.postgres;
  flags.StringVar(&pg.host, "pghost", pg.host,
                  "The host where postgres is running, if no connection string is given.");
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
  flags.StringVar(&pg.runtime_user, "runtime-user", pg.runtime_user,
                  "Additional user which will receive database permissions during migrations. "
                  "The server will also use this user if a connection string is given after "
                  "migrations are complete.");
  flags.StringVar(&pg.runtime_password, "runtime-password", pg.runtime_password,
                  "Database password for the user used after migrations are complete.");
  flags.DurationVar(&pg.connect_timeout, "pg-connect-timeout", pg.connect_timeout,
                    "time allowed for opening a database connection; 0 means no limit");
  flags.DurationVar(&pg.statement_timeout, "pg-statement-timeout", pg.statement_timeout,
                    "time allowed for each database statement of the service (not the "
                    "migrations); 0 means no limit");
  flags.Var(std::make_unique<Uint64Value>(&pg.stream_conns, ParseCount), "pg-stream-conns",
            "most database connections that streaming replies (CSV listings, the export) may "
            "hold at once; 0 means half the pool");
  flags.DurationVar(&pg.acquire_timeout, "pg-acquire-timeout", pg.acquire_timeout,
                    "time a request may wait for a free database connection before it is "
                    "answered 503; 0 means no limit");
  flags.DurationVar(&o.header_timeout, "header-timeout", o.header_timeout,
                    "time allowed for receiving a request's header block, after which the "
                    "connection is closed; 0 means no limit");
  flags.DurationVar(&o.idle_timeout, "idle-timeout", o.idle_timeout,
                    "time a connection may wait for its next request before it is closed; 0 "
                    "means no limit");
  flags.DurationVar(&o.send_timeout, "send-timeout", o.send_timeout,
                    "time a client may accept no byte of a reply before its connection is "
                    "closed; 0 means no limit");
  flags.Var(std::make_unique<Uint64Value>(&o.max_connections, ParseCount), "max-connections",
            "most connections served at once; one more is answered 503 and closed; 0 means no "
            "limit");
  flags.Var(std::make_unique<Uint64Value>(&o.max_reports, ParseCount), "max-reports",
            "most reports worth storing in one POST /usage/features (413 beyond); 0 means no "
            "limit");
  flags.Var(std::make_unique<TimeValue>(&o.entitlement.Start), "entitlement-start",
            "start of the entitlement period shown in the usage summaries (RFC 3339, such as "
            "2024-01-01T00:00:00Z)");
  flags.Var(std::make_unique<TimeValue>(&o.entitlement.End), "entitlement-end",
            "end of the entitlement period shown in the usage summaries (RFC 3339)");
  flags.Var(std::make_unique<Uint64Value>(&o.entitlement.Entitled), "entitled",
            "tokens entitled in the entitlement period");
  flags.Var(std::make_unique<CostTableValue>(&o.costs), "costs",
            "token cost table as <feature bits>=<cost> entries separated by commas; replaces the "
            "default table 524288=10,1048576=15,2097152=20,4194304=25,8388608=35");
}

Result<Time> ParseSettingTime(std::string_view text) {
  auto t = Time::ParseRFC3339(text);
  if (!t.ok()) return Invalid("expected an RFC 3339 time such as 2024-01-01T00:00:00Z");
  return *t;
}

namespace {

// A whole decimal number of 0 or more; `expected` is the message otherwise.
Result<uint64_t> ParseWhole(std::string_view text, std::string_view expected) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Invalid(std::string(expected));
  }
  return v;
}

}  // namespace

Result<uint64_t> ParseTokens(std::string_view text) {
  return ParseWhole(text, "expected a whole number of tokens, 0 or more");
}

Result<uint64_t> ParseCount(std::string_view text) {
  return ParseWhole(text, "expected a whole number, 0 or more");
}

Status CheckCostEntry(int64_t features, int64_t cost) {
  if (features == 0) return Invalid("a feature value of 0 matches no feature");
  if (cost < 0) return Invalid(Format("cost %v is below 0", cost));
  return {};
}

Result<usage::CostTable> ParseCostTable(std::string_view text) {
  usage::CostTable table;
  if (TrimBlanks(text).empty()) return Invalid("the cost table is empty");
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = TrimBlanks(text.substr(0, comma));
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      return Invalid(Format("entry %q: expected <feature bits>=<cost>", entry));
    }
    auto features = ParseInt64(TrimBlanks(entry.substr(0, eq)));
    if (!features) {
      return Invalid(Format("entry %q: feature bits %q are not an integer", entry,
                            TrimBlanks(entry.substr(0, eq))));
    }
    auto cost = ParseInt64(TrimBlanks(entry.substr(eq + 1)));
    if (!cost) {
      return Invalid(
          Format("entry %q: cost %q is not an integer", entry, TrimBlanks(entry.substr(eq + 1))));
    }
    if (Status st = CheckCostEntry(*features, *cost); !st.ok()) {
      return Invalid(Format("entry %q: %v", entry, st.error()));
    }
    table.Features.emplace_back(*features);
    table.Costs.push_back(*cost);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return table;
}

std::string CostTableText(const usage::CostTable& table) {
  std::string out;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(table.Features[i].value) + "=" + std::to_string(table.Costs[i]);
  }
  return out;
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
    if (d < std::chrono::nanoseconds(0)) {
      return Invalid(Format("%v %v is negative (0 means no limit)", name, FormatDuration(d)));
    }
  }
  const usage::Entitlement& e = o.entitlement;
  if (!e.Start.IsZero() && !e.End.IsZero() && e.End < e.Start) {
    return Invalid(Format("entitlement end %v lies before entitlement start %v",
                          e.End.FormatRFC3339Nano(), e.Start.FormatRFC3339Nano()));
  }
  return {};
}

}  // namespace nalu::config
