// The time-out and load-limit settings (HTTP header, idle and send
// time-outs, the connection cap, reports per request; the database's
// connect and statement time-outs, the streams' share of the pool and the
// wait for a connection) through every source, their defaults and the
// refusal of bad and negative values.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/env_config.h"
#include "config/options.h"
#include "config/settings.h"
#include "config/testing/settings_fixture.h"

namespace nalu::config {
namespace {

using namespace std::chrono_literals;
using testing::Vars;

// Gathers the nine limits, which Options spreads over its own fields and its postgres part, into
// one value that can be compared in a single check. The tests fill it by position, so the order of
// the fields is part of every expected row.
struct Limits {
  std::chrono::nanoseconds header, idle, send;
  uint64_t connections, reports;
  std::chrono::nanoseconds connect, statement;
  uint64_t stream_conns;
  std::chrono::nanoseconds acquire;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// The list must follow the field order of Limits. Neighbours often share a type, so swapping two
// of them would still compile and only show up as wrong values.
Limits Of(const Options& o) {
  const PostgresConnection& pg = o.postgres;
  return {o.header_timeout,     o.idle_timeout,  o.send_timeout,
          o.max_connections,    o.max_reports,   pg.connect_timeout,
          pg.statement_timeout, pg.stream_conns, pg.acquire_timeout};
}

// Lets a failed comparison print both sides by name; durations appear as nanosecond counts, so 5s
// reads 5000000000ns.
std::ostream& operator<<(std::ostream& os, const Limits& l) {
  return os << "{header " << l.header.count() << "ns, idle " << l.idle.count() << "ns, send "
            << l.send.count() << "ns, connections " << l.connections << ", reports " << l.reports
            << ", connect " << l.connect.count() << "ns, statement " << l.statement.count()
            << "ns, stream conns " << l.stream_conns << ", acquire " << l.acquire.count() << "ns}";
}

using LimitSettingsTest = testing::SettingsFixture;

TEST_F(LimitSettingsTest, DefaultsKeepHttpOpenAndBoundTheConnectAndTheWait) {
  // No arguments and no environment variables, so what remains is the defaults: 60s to send,
  // 100000 reports, 10s to connect and 5s to wait for a connection. The others are 0, meaning no
  // limit.
  EXPECT_EQ(Of(Fill({}, {})), (Limits{0s, 0s, 60s, 0, 100000, 10s, 0s, 0, 5s}));
}

// Runs the same environment through three rows that add a file and then flags, so the order of
// precedence shows: flags over file over environment.
TEST_F(LimitSettingsTest, EachSourceSetsAllNine) {
  // A bare integer is read as nanoseconds, so 1500000000 must come out as 1500ms and 2500000000 as
  // 2500ms.
  const std::string file = Write("c.yaml",
                                 "header-timeout: 5s\n"
                                 "idle-timeout: 2m\n"
                                 "send-timeout: 2m\n"
                                 "max-connections: 1000\n"
                                 "max-reports: 500\n"
                                 "postgres:\n"
                                 "  connect-timeout: 3s\n"
                                 "  statement-timeout: 1500000000\n"  // nanoseconds
                                 "  stream-conns: 3\n"
                                 "  acquire-timeout: 2500000000\n");  // nanoseconds
  // Each value differs from its default, and the file and flag values differ from these and from
  // each other, so a source that is skipped can't pass unnoticed. That is why MAXREPORTS and the
  // acquire time-out are 0 here: their defaults are not.
  const Vars env = {{"HEADERTIMEOUT", "1s"},
                    {"IDLETIMEOUT", "1m"},
                    {"SENDTIMEOUT", "10s"},
                    {"MAXCONNECTIONS", "50"},
                    {"MAXREPORTS", "0"},
                    {"POSTGRES_CONNECTTIMEOUT", "2s"},
                    {"POSTGRES_STATEMENTTIMEOUT", "30s"},
                    {"POSTGRES_STREAMCONNS", "1"},
                    {"POSTGRES_ACQUIRETIMEOUT", "0"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Limits want;
  } cases[] = {
      {"environment", {}, {1s, 1min, 10s, 50, 0, 2s, 30s, 1, 0s}},
      {"file over environment",
       {"-config", file},
       {5s, 2min, 2min, 1000, 500, 3s, 1500ms, 3, 2500ms}},
      {"flags over file",
       {"-config", file, "-header-timeout", "250ms", "--idle-timeout=90s", "-send-timeout", "0",
        "--max-connections=7", "-max-reports", "9", "-pg-connect-timeout", "0",
        "-pg-statement-timeout", "1m30s", "-pg-stream-conns", "2", "-pg-acquire-timeout", "750ms"},
       {250ms, 90s, 0s, 7, 9, 0s, 90s, 2, 750ms}},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(Fill(c.args, env)), c.want) << c.name;
}

// A key with no value sets its limit to 0 and does not keep the default. In the first row send
// goes from 60s to 0s, while connect, not mentioned, stays at 10s; in the second the null mapping
// takes both connect and acquire to 0s.
TEST_F(LimitSettingsTest, NullValuesAreNoLimit) {
  // A null postgres mapping empties its limits with its other fields.
  struct Case {
    const char* yaml;
    Limits want;
  } cases[] = {
      {"send-timeout:\nmax-reports:\npostgres:\n  acquire-timeout:\n",
       {0s, 0s, 0s, 0, 0, 10s, 0s, 0, 0s}},
      {"postgres:\nheader-timeout:\n", {0s, 0s, 60s, 0, 100000, 0s, 0s, 0, 0s}},
  };
  for (const auto& c : cases) {
    Options o;
    // Decodes straight into fresh Options, so limits the text leaves out show their defaults.
    ASSERT_TRUE(DecodeConfigYAML(o, c.yaml).ok()) << c.yaml;
    EXPECT_EQ(Of(o), c.want) << c.yaml;
  }
}

// Checks the refusal at each source separately: environment and YAML by their exact message, flags
// by outcome alone.
TEST_F(LimitSettingsTest, MisfitsAreRefused) {
  struct EnvCase {
    Vars vars;
    // The message names both the variable and the field it fills. For "10" the offset is 2, just
    // past the two digits, where a unit was expected.
    const char* error;
  } env[] = {
      {{{"MAXCONNECTIONS", "-1"}},
       "environment variable MAXCONNECTIONS (field MaxConnections): \"-1\" is not a valid "
       "count: expected a whole number, 0 or more"},
      {{{"POSTGRES_CONNECTTIMEOUT", "10"}},
       "environment variable POSTGRES_CONNECTTIMEOUT (field Postgres.ConnectTimeout): \"10\" "
       "is not a valid duration: missing unit in duration \"10\" at offset 2"},
  };
  for (const auto& c : env) {
    Options o;
    Status st = FromEnv(o, EnvFromMap(c.vars));
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }

  struct YamlCase {
    const char* yaml;
    const char* error;
  } yaml[] = {
      {"max-reports: many\nmax-connections: -3\npostgres:\n  stream-conns: 1.5\n",
       "values that do not fit their settings:\n"
       "  line 1: expected a whole number of 0 or more, got text `many`\n"
       "  line 2: expected a whole number of 0 or more, got an integer `-3`\n"
       "  line 4: expected a whole number of 0 or more, got a number `1.5`"},
      {"idle-timeout: soon\npostgres:\n  statement-timeout: [1]\n",
       "values that do not fit their settings:\n"
       "  line 1: expected a duration, got text `soon`\n"
       "  line 3: expected a duration, got a list"},
  };
  for (const auto& c : yaml) {
    Options o;
    Status st = DecodeConfigYAML(o, c.yaml);
    ASSERT_FALSE(st.ok()) << c.yaml;
    EXPECT_EQ(st.error().message(), c.error);
  }

  // "x" is no number, so these flags must fail in Parse itself, before any check of the options.
  for (const char* flag : {"-max-reports", "-max-connections", "-pg-stream-conns"}) {
    Options fresh;
    FlagSet flags("nalu-usage-server");
    AddCommandLineArguments(flags, fresh);
    EXPECT_EQ(flags.Parse({flag, "x"}).outcome, FlagSet::Outcome::kError) << flag;
  }
}

// A negative duration is well formed, so it gets through Parse and is refused later by
// CheckOptions; both steps are checked.
TEST_F(LimitSettingsTest, NegativeTimeOutsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    // The value is shown in its formatted form and not as typed: "-2m" becomes "-2m0s" and "-3h"
    // becomes "-3h0m0s".
    const char* error;
  } cases[] = {
      {{"-header-timeout", "-1s"}, "header-timeout -1s is negative (0 means no limit)"},
      {{"-idle-timeout", "-1ns"}, "idle-timeout -1ns is negative (0 means no limit)"},
      {{"-send-timeout", "-1s"}, "send-timeout -1s is negative (0 means no limit)"},
      {{"-pg-connect-timeout", "-2m"}, "pg-connect-timeout -2m0s is negative (0 means no limit)"},
      {{"-pg-statement-timeout", "-3h"},
       "pg-statement-timeout -3h0m0s is negative (0 means no limit)"},
      {{"-pg-acquire-timeout", "-5ms"}, "pg-acquire-timeout -5ms is negative (0 means no limit)"},
  };
  for (const auto& c : cases) {
    Options fresh;
    FlagSet flags("nalu-usage-server");
    AddCommandLineArguments(flags, fresh);
    // Success here also relies on Parse taking "-1s" as the flag's value in spite of its leading
    // dash.
    ASSERT_EQ(flags.Parse(c.args).outcome, FlagSet::Outcome::kOk) << c.args[0];
    Status st = CheckOptions(fresh);
    ASSERT_FALSE(st.ok()) << c.args[0];
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Start-up checks once every source is in.
  Result<Options> filled = TryFill({"-idle-timeout", "-1s"}, {});
  ASSERT_FALSE(filled.ok());
  // The same message as from CheckOptions, now behind the prefix that the full fill puts in front.
  EXPECT_EQ(filled.error().message(),
            "invalid configuration: idle-timeout -1s is negative (0 means no limit)");
}

}  // namespace
}  // namespace nalu::config
