// The load-limit settings (send time-out, connection cap, reports per
// request, the streams' share of the pool, the wait for a connection)
// through every source, their defaults and the refusal of bad values.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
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

// Holds the five settings as one comparable value, so a case that sets one of them wrongly, or
// disturbs a neighbour, fails in a single comparison. Durations are kept in nanoseconds, so
// expected values may be written in coarser units: 2500ms equals 2500000000.
struct Limits {
  std::chrono::nanoseconds send;
  uint64_t connections, reports, stream_conns;
  std::chrono::nanoseconds acquire;
  friend bool operator==(const Limits&, const Limits&) = default;
};

Limits Of(const Options& o) {
  return {o.send_timeout, o.max_connections, o.max_reports, o.postgres.stream_conns,
          o.postgres.acquire_timeout};
}

// GoogleTest finds this operator through the argument's namespace and prints both sides of a
// failed comparison with it; without it the failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Limits& l) {
  return os << "{send " << l.send.count() << "ns, connections " << l.connections << ", reports "
            << l.reports << ", stream conns " << l.stream_conns << ", acquire " << l.acquire.count()
            << "ns}";
}

class LoadSettingsTest : public TempDirTest {};

TEST_F(LoadSettingsTest, EachSourceSetsAllFive) {
  // With no arguments and an empty environment the field initializers must come through untouched.
  EXPECT_EQ(Of(Fill({}, {})), (Limits{60s, 0, 100000, 0, 5s}));

  const std::string file = Write("c.yaml",
                                 "send-timeout: 2m\n"
                                 "max-connections: 1000\n"
                                 "max-reports: 500\n"
                                 "postgres:\n"
                                 "  stream-conns: 3\n"
                                 "  acquire-timeout: 2500000000\n");  // nanoseconds
  // Each value differs from the default, from the file's and from the flags', so a result shows
  // which source it came from. The two zeros replace non-zero defaults (100000 reports, 5s), which
  // proves that an explicit 0 counts as set.
  const Vars env = {{"SENDTIMEOUT", "10s"},
                    {"MAXCONNECTIONS", "50"},
                    {"MAXREPORTS", "0"},
                    {"POSTGRES_STREAMCONNS", "1"},
                    {"POSTGRES_ACQUIRETIMEOUT", "0"}};
  // Later cases keep the lower sources in place: the flags case still passes the file and the
  // environment, so 7 connections must win over both 1000 and 50.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Vars env;
    Limits want;
  } cases[] = {
      {"environment", {}, env, {10s, 50, 0, 1, 0s}},
      {"file over environment", {"-config", file}, env, {2min, 1000, 500, 3, 2500ms}},
      {"flags over file",
       {"-config", file, "-send-timeout", "0", "--max-connections=7", "-max-reports", "9",
        "-pg-stream-conns", "2", "-pg-acquire-timeout", "750ms"},
       env,
       {0s, 7, 9, 2, 750ms}},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(Fill(c.args, c.env)), c.want) << c.name;

  // Null values are no limit, as for the other settings.
  Options o;
  // The options start at 60s, 100000 and 5s, so the zeros below come from the nulls and not from
  // keys being skipped.
  ASSERT_TRUE(
      DecodeConfigYAML(o, "send-timeout:\nmax-reports:\npostgres:\n  acquire-timeout:\n").ok());
  EXPECT_EQ(Of(o), (Limits{0s, 0, 0, 0, 0s}));
}

TEST_F(LoadSettingsTest, MisfitsAndNegativeValuesAreRefused) {
  Options o;
  // The minus sign alone makes the text unfit, since an unsigned count is read without a sign; the
  // message ends with the text ParseCount gives.
  Status env = FromEnv(o, EnvFromMap({{"MAXCONNECTIONS", "-1"}}));
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(),
            "environment variable MAXCONNECTIONS (field MaxConnections): \"-1\" is not a valid "
            "count: expected a whole number, 0 or more");

  Status yaml = DecodeConfigYAML(
      o, "max-reports: many\nmax-connections: -3\npostgres:\n  stream-conns: 1.5\n");
  ASSERT_FALSE(yaml.ok());
  EXPECT_EQ(yaml.error().message(),
            "values that do not fit their settings:\n"
            "  line 1: expected a whole number of 0 or more, got text `many`\n"
            "  line 2: expected a whole number of 0 or more, got an integer `-3`\n"
            "  line 4: expected a whole number of 0 or more, got a number `1.5`");

  // Text that is no number must already fail in Parse, before CheckOptions has a part in it.
  for (const char* flag : {"-max-reports", "-max-connections", "-pg-stream-conns"}) {
    Options fresh;
    FlagSet flags("nalu-usage-server");
    AddCommandLineArguments(flags, fresh);
    EXPECT_EQ(flags.Parse({flag, "x"}).outcome, FlagSet::Outcome::kError) << flag;
  }

  struct Case {
    std::vector<std::string> args;
    const char* error;
  } negative[] = {
      {{"-send-timeout", "-1s"}, "send-timeout -1s is negative (0 means no limit)"},
      {{"-pg-acquire-timeout", "-5ms"}, "pg-acquire-timeout -5ms is negative (0 means no limit)"},
  };
  // A negative duration is well-formed text, so Parse accepts it and only CheckOptions refuses it.
  // Fresh options for each case keep the first negative value from hiding the second.
  for (const auto& c : negative) {
    Options fresh;
    FlagSet flags("nalu-usage-server");
    AddCommandLineArguments(flags, fresh);
    ASSERT_EQ(flags.Parse(c.args).outcome, FlagSet::Outcome::kOk) << c.args[0];
    Status st = CheckOptions(fresh);
    ASSERT_FALSE(st.ok()) << c.args[0];
    EXPECT_EQ(st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace nalu::config
