/*
 * Checks the complete filling of options: which source wins, what the defaults are and how a
 * failed step is named. The fixture supplies the arguments and variables through Fill and TryFill,
 * and the YAML files through Write. Flag errors and help end the process, so those cases run as
 * exit tests.
 */
#include "config/fill_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/testing/settings_fixture.h"

namespace nalu::config {
namespace {

using namespace std::chrono_literals;
using testing::Vars;

using FillOptionsTest = testing::SettingsFixture;

// Each source gives the address a different port, :9000 from the environment, :9100 from the file
// and :9200 from the flag, so the result tells which one won. The flag wins on either side of
// -config.
TEST_F(FillOptionsTest, CommandLineOverFileOverEnvironmentOverDefaults) {
  const std::string file = Write("c.yaml", "address: :9100\nlog-level: error\n");
  const Vars env = {{"ADDRESS", ":9000"}, {"POSTGRES_HOST", "envhost"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Vars env;
    const char* address;
  } cases[] = {
      {"defaults", {}, {}, "0.0.0.0:8200"},
      {"environment", {}, env, ":9000"},
      {"file over environment", {"-config", file}, env, ":9100"},
      {"flag over file", {"-address", ":9200", "-config", file}, env, ":9200"},
      {"flag after the config flag", {"-config", file, "--address=:9200"}, env, ":9200"},
      {"flag without file", {"-address", ":9200"}, env, ":9200"},
  };
  for (const auto& c : cases) {
    Options o = Fill(c.args, c.env);
    EXPECT_EQ(o.address, c.address) << c.name;
  }

  // Fields the command line does not name keep the file's and environment's values.
  Options o = Fill({"-address", ":9200", "-config", file}, env);
  // The level comes from the file and the host from the environment; the port is named by no
  // source and keeps its default.
  EXPECT_EQ(o.log_level, log::Level::kError);
  EXPECT_EQ(o.postgres.host, "envhost");
  EXPECT_EQ(o.postgres.port, "5433");
}

TEST_F(FillOptionsTest, DefaultsWithoutAnySource) {
  Options o = Fill({}, {});
  EXPECT_EQ(o.address, "0.0.0.0:8200");
  EXPECT_EQ(o.log_level, log::Level::kInfo);
  EXPECT_TRUE(o.tls_cert.empty() && o.tls_key.empty());
  EXPECT_EQ(o.summary_update_interval, 60s);
  EXPECT_TRUE(o.migrate);
  EXPECT_EQ(o.postgres.String(),
            "postgresql://naluvex:@localhost:5433/naluLicense?sslmode=disable");
}

TEST_F(FillOptionsTest, MigrateWithBlankValueEndsFlagProcessing) {
  const std::string file = Write("c.yaml", "address: :9100\n");
  // A boolean flag takes a value only after "=", so "-migrate" alone means true and "false" is a
  // plain argument, which ends flag parsing. The variable sets the field to false beforehand, so
  // the true below can only come from the flag.
  Options o = Fill({"-migrate", "false", "-config", file, "-address", ":1"}, {{"MIGRATE", "0"}});
  EXPECT_TRUE(o.migrate);
  EXPECT_EQ(o.address, "0.0.0.0:8200");  // neither the file nor -address was read
}

TEST_F(FillOptionsTest, FaultsNameTheirStep) {
  // An empty file is an error, reported as EOF, and does not count as a file without settings.
  const std::string empty = Write("empty.yaml", "");
  const std::string bad = Write("bad.yaml", "migrate: perhaps\n");
  struct Case {
    std::vector<std::string> args;
    Vars env;
    std::string error;
  } cases[] = {
      {{},
       {{"MIGRATE", ""}},
       "failed to read config from env: environment variable MIGRATE (field Migrate): \"\" is "
       "not a valid boolean: expected 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False"},
      {{"-config", empty}, {}, "read config from file: EOF"},
      {{"-config", dir_.path() + "/none.yaml"},
       {},
       "read config from file: open " + dir_.path() + "/none.yaml: no such file or directory"},
      {{"-config", bad},
       {},
       "read config from file: values that do not fit their settings:\n  line 1: expected a "
       "boolean, got text `perhaps`"},
  };
  for (const auto& c : cases) {
    Result<Options> o = TryFill(c.args, c.env);
    ASSERT_FALSE(o.ok()) << c.error;
    EXPECT_EQ(o.error().message(), c.error);
  }
  // Flags are parsed before the file is read.
  EXPECT_EXIT((void)TryFill({"-config", empty, "-nope"}, {}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -nope\nUsage of nalu-usage-server:");
  // EXPECT_EXIT runs the call in a child process and matches its standard error, so the usage text
  // must be written there.
  EXPECT_EXIT((void)TryFill({"-help"}, {}), ::testing::ExitedWithCode(0), "-config string");
}

}  // namespace
}  // namespace nalu::config
