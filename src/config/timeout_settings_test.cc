// The time-out settings (HTTP header and idle, database connect and
// statement) through every source, their defaults and the check that none
// is negative.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/env_config.h"
#include "config/options.h"
#include "config/settings.h"
#include "config/temp_dir_test_fixture.h"

namespace nalu::config {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string, std::less<>>;

// The four time-outs in one value, so that a test compares them together. The tests fill it by
// position: header, idle, connect, statement.
struct Timeouts {
  std::chrono::nanoseconds header, idle, connect, statement;
  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};

Timeouts Of(const Options& o) {
  return {o.header_timeout, o.idle_timeout, o.postgres.connect_timeout,
          o.postgres.statement_timeout};
}

// GoogleTest prints values through this operator when a comparison fails. It has to stay in the
// namespace of Timeouts to be found by argument-dependent lookup; otherwise the failure would show
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Timeouts& t) {
  return os << "{header " << t.header.count() << "ns, idle " << t.idle.count() << "ns, connect "
            << t.connect.count() << "ns, statement " << t.statement.count() << "ns}";
}

class TimeoutSettingsTest : public TempDirTest {};

TEST_F(TimeoutSettingsTest, DefaultsKeepHttpOpenAndBoundTheConnect) {
  Options o = Fill({}, {});
  // Only the database connect is bounded by default; 0s in the other three means no limit.
  EXPECT_EQ(Of(o), (Timeouts{0s, 0s, 10s, 0s}));
}

TEST_F(TimeoutSettingsTest, EachSourceSetsAllFour) {
  const std::string file = Write("c.yaml",
                                 "header-timeout: 5s\n"
                                 "idle-timeout: 2m\n"
                                 "postgres:\n"
                                 "  connect-timeout: 3s\n"
                                 "  statement-timeout: 1500000000\n");  // nanoseconds
  // Sets all four, each to a value other than the file's, so a source that fails to override shows
  // up as the lower one's value.
  const Vars env = {{"HEADERTIMEOUT", "1s"},
                    {"IDLETIMEOUT", "1m"},
                    {"POSTGRES_CONNECTTIMEOUT", "2s"},
                    {"POSTGRES_STATEMENTTIMEOUT", "30s"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Vars env;
    Timeouts want;
  } cases[] = {
      {"environment", {}, env, {1s, 1min, 2s, 30s}},
      {"file over environment", {"-config", file}, env, {5s, 2min, 3s, 1500ms}},
      {"flags over file",
       {"-config", file, "-header-timeout", "250ms", "--idle-timeout=90s", "-pg-connect-timeout",
        "0", "-pg-statement-timeout", "1m30s"},
       env,
       {250ms, 90s, 0s, 90s}},
  };
  // Each case adds a source over the last. The header time-out goes from 1s (environment) to 5s
  // (file) to 250ms (flag). The connect flag "0" needs no unit and replaces the file's 3s with no
  // limit, and the file's bare 1500000000 is read as nanoseconds, 1500ms.
  for (const auto& c : cases) EXPECT_EQ(Of(Fill(c.args, c.env)), c.want) << c.name;

  // A null postgres mapping empties its time-outs with its other fields; a
  // null time-out is no limit.
  Options o;
  // The connect time-out starts at 10s in a fresh record, so the 0s expected below shows that the
  // null mapping cleared it and did not leave the default.
  ASSERT_TRUE(DecodeConfigYAML(o, "postgres:\nheader-timeout:\n").ok());
  EXPECT_EQ(Of(o), (Timeouts{0s, 0s, 0s, 0s}));
}

TEST_F(TimeoutSettingsTest, MisfitsAndNegativeValuesAreRefused) {
  Options o;
  // A bare "10" is refused although a bare "0" is accepted as a flag above. Offset 2 is the end of
  // the text, where the unit was expected.
  Status env = FromEnv(o, EnvFromMap({{"POSTGRES_CONNECTTIMEOUT", "10"}}));
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(),
            "environment variable POSTGRES_CONNECTTIMEOUT (field Postgres.ConnectTimeout): \"10\" "
            "is not a valid duration: missing unit in duration \"10\" at offset 2");

  Status yaml = DecodeConfigYAML(o, "idle-timeout: soon\npostgres:\n  statement-timeout: [1]\n");
  ASSERT_FALSE(yaml.ok());
  EXPECT_EQ(yaml.error().message(),
            "values that do not fit their settings:\n"
            "  line 1: expected a duration, got text `soon`\n"
            "  line 3: expected a duration, got a list");

  struct Case {
    std::vector<std::string> args;
    const char* error;
  } negative[] = {
      {{"-header-timeout", "-1s"}, "header-timeout -1s is negative (0 means no limit)"},
      {{"-idle-timeout", "-1ns"}, "idle-timeout -1ns is negative (0 means no limit)"},
      {{"-pg-connect-timeout", "-2m"}, "pg-connect-timeout -2m0s is negative (0 means no limit)"},
      {{"-pg-statement-timeout", "-3h"},
       "pg-statement-timeout -3h0m0s is negative (0 means no limit)"},
  };
  for (const auto& c : negative) {
    // A new record for each case, so that a negative value from an earlier one cannot be reported
    // in its place.
    Options fresh;
    FlagSet flags("nalu-usage-server");
    AddCommandLineArguments(flags, fresh);
    // Parsing accepts a negative duration; the refusal comes from CheckOptions, which sees the
    // parsed value. That is why the message for "-2m" reads -2m0s.
    ASSERT_EQ(flags.Parse(c.args).outcome, FlagSet::Outcome::kOk) << c.args[0];
    Status st = CheckOptions(fresh);
    ASSERT_FALSE(st.ok()) << c.args[0];
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The same check reached through FillOptions, which puts "invalid configuration: " before the
  // message.
  Result<Options> filled = TryFill({"-idle-timeout", "-1s"}, {});
  ASSERT_FALSE(filled.ok());
  EXPECT_EQ(filled.error().message(),
            "invalid configuration: idle-timeout -1s is negative (0 means no limit)");
}

}  // namespace
}  // namespace nalu::config
