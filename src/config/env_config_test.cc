/*
 * Checks how options are read from environment variables: which names are heard, how texts convert
 * and what an error reveals. FromEnv is always handed a fixed map here, so its results do not
 * depend on the shell that runs the tests; only the last test touches the real environment. Errors
 * are compared whole where the value may be shown, and searched for the secret where it may not.
 */
#include "config/env_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace nalu::config {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string, std::less<>>;

TEST(FromEnvTest, AppliesSetVariables) {
  // The row "names of the record's fields only" sets look-alikes that must be ignored: LOG_LEVEL
  // has an underscore too many, DBNAME lacks its prefix and "address" is in lower case. Its
  // interval "bad" would even make FromEnv fail if that name were heard.
  struct Case {
    const char* name;
    Vars vars;
    // A row states only its differences from the defaults; an empty body demands that nothing
    // changed.
    std::function<void(Options&)> want;  // applied to the defaults
  } cases[] = {
      {"nothing set", {}, [](Options&) {}},
      {"top-level fields",
       {{"ADDRESS", ":9000"},
        {"LOGLEVEL", "error"},
        {"TLSCERT", "c.pem"},
        {"TLSKEY", "k.pem"},
        {"SUMMARYUPDATEINTERVAL", "1m30s"},
        {"MIGRATE", "false"}},
       [](Options& o) {
         o.address = ":9000";
         o.log_level = log::Level::kError;
         o.tls_cert = "c.pem";
         o.tls_key = "k.pem";
         // "1m30s" is 60 + 30 seconds.
         o.summary_update_interval = 90s;
         o.migrate = false;
       }},
      {"connection fields",
       {{"POSTGRES_HOST", "h"},
        {"POSTGRES_PORT", "1"},
        {"POSTGRES_DBNAME", "d"},
        {"POSTGRES_USER", "u"},
        {"POSTGRES_PASSWORD", "p"},
        {"POSTGRES_SSLMODE", "require"},
        {"POSTGRES_RUNTIMEUSER", "ru"},
        {"POSTGRES_RUNTIMEPASSWORD", "rp"}},
       [](Options& o) {
         o.postgres.host = "h";
         o.postgres.port = "1";
         o.postgres.db_name = "d";
         o.postgres.user = "u";
         o.postgres.password = "p";
         o.postgres.ssl_mode = "require";
         o.postgres.runtime_user = "ru";
         o.postgres.runtime_password = "rp";
       }},
      {"names of the record's fields only",
       {{"DBNAME", "x"},
        {"HOST", "x"},
        {"POSTGRES", "x"},
        {"LOG_LEVEL", "error"},
        {"SUMMARY_UPDATE_INTERVAL", "bad"},
        {"address", "x"}},
       [](Options&) {}},
      {"plain connection string",
       {{"POSTGRES_CONNECTION_STRING", "postgres://plain"}},
       [](Options& o) { o.postgres.connection_string = "postgres://plain"; }},
      {"prefixed connection string wins",
       {{"POSTGRES_CONNECTION_STRING", "postgres://plain"},
        {"POSTGRES_POSTGRES_CONNECTION_STRING", "postgres://prefixed"}},
       [](Options& o) { o.postgres.connection_string = "postgres://prefixed"; }},
      {"prefixed connection string wins even when empty",
       {{"POSTGRES_CONNECTION_STRING", "postgres://plain"},
        {"POSTGRES_POSTGRES_CONNECTION_STRING", ""}},
       [](Options&) {}},
      {"empty texts are applied",
       {{"ADDRESS", ""}, {"POSTGRES_USER", ""}, {"POSTGRES_SSLMODE", ""}},
       [](Options& o) {
         o.address = "";
         o.postgres.user = "";
         o.postgres.ssl_mode = "";
       }},
      {"empty log level is trace",
       {{"LOGLEVEL", ""}},
       [](Options& o) { o.log_level = log::Level::kTrace; }},
      {"unknown log level is trace",
       {{"LOGLEVEL", "verbose"}},
       [](Options& o) { o.log_level = log::Level::kTrace; }},
      {"bare zero interval",
       {{"SUMMARYUPDATEINTERVAL", "0"}},
       [](Options& o) { o.summary_update_interval = 0s; }},
      {"boolean word", {{"MIGRATE", "F"}}, [](Options& o) { o.migrate = false; }},
  };
  for (const auto& c : cases) {
    // Both objects start from the same defaults, so a field that FromEnv changes without the row
    // asking for it shows up as a difference, provided it is compared below.
    Options got, want;
    ASSERT_TRUE(FromEnv(got, EnvFromMap(c.vars)).ok()) << c.name;
    c.want(want);
    EXPECT_EQ(got.address, want.address) << c.name;
    EXPECT_EQ(got.log_level, want.log_level) << c.name;
    EXPECT_EQ(got.tls_cert, want.tls_cert) << c.name;
    EXPECT_EQ(got.tls_key, want.tls_key) << c.name;
    EXPECT_EQ(got.summary_update_interval, want.summary_update_interval) << c.name;
    EXPECT_EQ(got.migrate, want.migrate) << c.name;
    // String() renders the connection settings as one text, so a single comparison covers several
    // fields. The runtime user and password are compared separately.
    EXPECT_EQ(got.postgres.String(), want.postgres.String()) << c.name;
    EXPECT_EQ(got.postgres.runtime_user, want.postgres.runtime_user) << c.name;
    EXPECT_EQ(got.postgres.runtime_password, want.postgres.runtime_password) << c.name;
  }
}

TEST(FromEnvTest, FirstBadValueStops) {
  struct Case {
    // The last row has two bad values, yet only the interval is reported, since its setting comes
    // before Migrate in the table. "60" fails at offset 2, just past its two digits, where a unit
    // should follow; a bare "0" is accepted in the test above.
    Vars vars;
    const char* error;
  } cases[] = {
      {{{"MIGRATE", ""}},
       R"(environment variable MIGRATE (field Migrate): "" is not a valid boolean: expected 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)"},
      {{{"MIGRATE", "yes"}},
       R"(environment variable MIGRATE (field Migrate): "yes" is not a valid boolean: expected 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)"},
      {{{"SUMMARYUPDATEINTERVAL", "60"}, {"MIGRATE", "nope"}},
       "environment variable SUMMARYUPDATEINTERVAL (field SummaryUpdateInterval): \"60\" is not a "
       "valid duration: missing unit in duration \"60\" at offset 2"},
  };
  for (const auto& c : cases) {
    Options o;
    Status st = FromEnv(o, EnvFromMap(c.vars));
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Fields before the bad one are applied, fields after it are not.
  Options o;
  // What counts as before and after is the order of the settings table, not the order of the map,
  // so moving rows in the table can break this check.
  ASSERT_FALSE(
      FromEnv(o, EnvFromMap({{"ADDRESS", ":1"}, {"MIGRATE", "x"}, {"POSTGRES_HOST", "h"}})).ok());
  EXPECT_EQ(o.address, ":1");
  // "localhost" is the default; "h" would mean that the walk went on after the fault.
  EXPECT_EQ(o.postgres.host, "localhost");
}

TEST(FromEnvTest, SecretValuesNeverAppearInErrors) {
  // The counterpart to the loop below: an ordinary variable shows both value and reason. Without
  // it, code that redacted everything would pass.
  Error shown = EnvConversionError("MIGRATE", "Migrate", "abc", "boolean", "not a boolean word");
  EXPECT_EQ(
      shown.message(),
      R"(environment variable MIGRATE (field Migrate): "abc" is not a valid boolean: not a boolean word)");
  for (const char* var : {"POSTGRES_PASSWORD", "POSTGRES_RUNTIMEPASSWORD",
                          "POSTGRES_CONNECTION_STRING", "POSTGRES_POSTGRES_CONNECTION_STRING"}) {
    // The secret stands in the value and again in the reason, so hiding only one of them fails the
    // test.
    Error e = EnvConversionError(var, "Password", "s3cret", "text", "bad \"s3cret\"");
    EXPECT_EQ(e.message().find("s3cret"), std::string::npos) << e.message();
    // The variable's name must survive the redaction, or nobody could tell which setting to
    // correct.
    EXPECT_NE(e.message().find(var), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("<redacted>"), std::string::npos) << e.message();
  }
}

TEST(FromEnvTest, ProcessEnvironmentTellsUnsetFromEmpty) {
  // The last argument makes setenv overwrite a value inherited from outside.
  setenv("NALU_CONFIG_TEST_EMPTY", "", 1);
  unsetenv("NALU_CONFIG_TEST_UNSET");
  EnvLookup env = ProcessEnv();
  // Empty and unset must stay distinct, because FromEnv applies an empty text but skips an unset
  // variable or tries its fallback.
  EXPECT_EQ(env("NALU_CONFIG_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env("NALU_CONFIG_TEST_UNSET"), std::nullopt);
  // Removed again so that later tests in this process do not see it.
  unsetenv("NALU_CONFIG_TEST_EMPTY");
}

}  // namespace
}  // namespace nalu::config
