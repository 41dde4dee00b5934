/*
 * Checks the flag parser partly through the service's real flags and partly through small sets
 * built in place. Most tests bind a fresh set to fresh options, parse an argument list, and then
 * compare the outcome, the bound variables and the remaining arguments. Because the service's
 * registration is used, its defaults and help texts are part of what is expected here, and
 * changing one of them means changing these tests too. The last test covers the exiting variant,
 * whose failures run in a child process.
 */
#include "config/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "config/settings.h"

namespace nalu::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The service's own flags, as start-up registers them.
struct ServiceFlags {
  // The set keeps pointers to `o` and `config` of this very object, so an instance must stay where
  // it was built; a moved one would still write to the old place.
  ServiceFlags() : flags("nalu-usage-server") {
    AddCommandLineArguments(flags, o);
    flags.StringVar(&config, "config", "", "YAML config file location.");
  }
  // The bound variables come before `flags`, so they are built before it and destroyed after it,
  // as the set requires.
  Options o;
  std::string config;
  FlagSet flags;
};

// Each row gives the arguments and the state expected after them. In "bool alone is true" the flag
// is first turned off with "-migrate=0", because its default is already true and a bare "-migrate"
// would otherwise show nothing.
TEST(FlagSetTest, ReadsValuesAndStopsAtTheFirstNonFlag) {
  struct Case {
    const char* name;
    Strings args;
    std::string address;
    bool migrate;
    // What Parse must hand back unread. For "-migrate false -address :1" the word "false" is no
    // value but the first non-flag, so it and everything after it stay here and the address keeps
    // its default.
    Strings rest;
  } cases[] = {
      {"none", {}, "0.0.0.0:8200", true, {}},
      {"value as next argument", {"-address", ":9000"}, ":9000", true, {}},
      {"two dashes and equals", {"--address=:9000"}, ":9000", true, {}},
      {"value with equals inside", {"-address=a=b"}, "a=b", true, {}},
      {"empty value after equals", {"-address="}, "", true, {}},
      {"bool alone is true", {"-migrate=0", "-migrate"}, "0.0.0.0:8200", true, {}},
      {"bool with equals", {"--migrate=false"}, "0.0.0.0:8200", false, {}},
      {"bool takes no separate value",
       {"-migrate", "false", "-address", ":1"},
       "0.0.0.0:8200",
       true,
       {"false", "-address", ":1"}},
      {"later flag wins", {"-address", ":1", "-address", ":2"}, ":2", true, {}},
      {"positional ends flags",
       {"x", "-address", ":1"},
       "0.0.0.0:8200",
       true,
       {"x", "-address", ":1"}},
      {"lone dash is positional", {"-", "-migrate=f"}, "0.0.0.0:8200", true, {"-", "-migrate=f"}},
      {"double dash is consumed",
       {"-migrate=f", "--", "-address", ":1"},
       "0.0.0.0:8200",
       false,
       {"-address", ":1"}},
      {"value may look like a flag", {"-address", "-migrate=false"}, "-migrate=false", true, {}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so values set by one row can't leak into the next.
    ServiceFlags s;
    auto r = s.flags.Parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << c.name << ": " << r.error;
    EXPECT_EQ(s.o.address, c.address) << c.name;
    EXPECT_EQ(s.o.migrate, c.migrate) << c.name;
    // Compares order as well as content, since the remaining arguments are a tail of the input.
    EXPECT_THAT(r.args, ElementsAreArray(c.rest)) << c.name;
  }
}

// Covers one value of several types in a single parse, then the accepted words for log levels and
// booleans one at a time.
TEST(FlagSetTest, ValueForms) {
  ServiceFlags s;
  auto r = s.flags.Parse({"-summary-update-interval", "1m30s", "-log-level", "debug", "-pgport",
                          "6000", "-migrate=F", "-config", "/etc/x.yaml"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.error;
  // "1m30s" is 60 + 30 seconds.
  EXPECT_EQ(s.o.summary_update_interval, 90s);
  EXPECT_EQ(s.o.log_level, log::Level::kDebug);
  EXPECT_EQ(s.o.postgres.port, "6000");
  EXPECT_FALSE(s.o.migrate);
  EXPECT_EQ(s.config, "/etc/x.yaml");

  // A name outside the level table selects trace without an error.
  for (const char* name : {"verbose", "warn", "INFO", ""}) {
    // Matching is by exact name, so "INFO" is as unknown as "verbose". The empty string is a real
    // argument here and counts as a value, not as a missing one. The default level is info, so
    // reading trace shows that the flag was applied.
    ServiceFlags t;
    ASSERT_EQ(t.flags.Parse({"-log-level", name}).outcome, FlagSet::Outcome::kOk) << name;
    EXPECT_EQ(t.o.log_level, log::Level::kTrace) << name;
  }
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    ServiceFlags t;
    // Set after registration has written the default of true; without this line the check below
    // would pass even if the word were ignored.
    t.o.migrate = false;
    ASSERT_EQ(t.flags.Parse({std::string("-migrate=") + word}).outcome, FlagSet::Outcome::kOk);
    EXPECT_TRUE(t.o.migrate) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    // No preparation is needed here, as the default of true already differs from the expected
    // false.
    ServiceFlags t;
    ASSERT_EQ(t.flags.Parse({std::string("-migrate=") + word}).outcome, FlagSet::Outcome::kOk);
    EXPECT_FALSE(t.o.migrate) << word;
  }
}

// Checks the exact message for each way a parse can fail: unknown name, bad value, missing value
// and bad syntax.
TEST(FlagSetTest, ErrorsComeWithTheUsageSummary) {
  struct Case {
    Strings args;
    // Messages about a known or unknown flag show its name with one dash and without its value, so
    // "--nope=1" is reported as "-nope". The syntax error quotes the argument as it was typed.
    const char* error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-migrate=abc"}, R"(invalid boolean value "abc" for -migrate: parse error)"},
      {{"-migrate=yes"}, R"(invalid boolean value "yes" for -migrate: parse error)"},
      {{"-summary-update-interval", "10"},
       R"(invalid value "10" for flag -summary-update-interval: parse error)"},
      {{"-address"}, "flag needs an argument: -address"},
      {{"-pgpass", "x", "-db"}, "flag needs an argument: -db"},
      {{"---address=x"}, "bad flag syntax: ---address=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    ServiceFlags s;
    // In the row ending in "-db", "-pgpass" takes "x" as its value and "-db" is left with nothing
    // after it, so the error names the second flag.
    auto r = s.flags.Parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kError) << c.error;
    EXPECT_EQ(r.error, c.error);
    // Usage() is called after the failed parse and must still match, which holds because defaults
    // are recorded at registration and not read from the variables.
    EXPECT_EQ(r.output, std::string(c.error) + "\n" + s.flags.Usage());
  }
}

// Help is a fallback for names that are not defined, so the first half uses a set without such a
// flag and the second half defines one.
TEST(FlagSetTest, HelpUnlessAFlagOfThatNameExists) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    ServiceFlags s;
    // The help argument sits between two settings of the same flag: ":1" must have been applied
    // and ":2" must not, which shows that parsing stops at the help request.
    auto r = s.flags.Parse({"-address", ":1", arg, "-address", ":2"});
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kHelp) << arg;
    EXPECT_EQ(r.output, s.flags.Usage()) << arg;
    EXPECT_EQ(s.o.address, ":1") << arg;
  }
  // A set with its own "h" must treat "-h" as an ordinary boolean, so the outcome is success and
  // the variable changes from false to true.
  FlagSet f("p");
  bool h = false;
  f.BoolVar(&h, "h", false, "own h");
  auto r = f.Parse({"-h"});
  EXPECT_EQ(r.outcome, FlagSet::Outcome::kOk);
  EXPECT_TRUE(h);
}

// Pins the whole summary, so adding, renaming or rewording a service flag, or changing its
// default, must be matched here at its place in name order. A default is missing where its text
// equals the zero text, such as an empty string, and is quoted for string flags but not for
// durations or levels.
TEST(FlagSetTest, UsageOfTheServiceFlags) {
  ServiceFlags s;
  // "-migrate" has no type word, yet its help starts on a new line, because the name is longer
  // than one letter.
  EXPECT_EQ(s.flags.Usage(),
            "Usage of nalu-usage-server:\n"
            "  -access-tokens string\n"
            "    \tpath to the access-token file (lines of <name> sha256:<hex> <rights>); when "
            "set, recording needs the right record and every read endpoint and the page the "
            "right read; empty means no access control\n"
            "  -address string\n"
            "    \taddress to listen on (default \"0.0.0.0:8200\")\n"
            "  -config string\n"
            "    \tYAML config file location.\n"
            "  -connection-string string\n"
            "    \tThe connection string to use. Will override any individual postgres options.\n"
            "  -cors-origins value\n"
            "    \tbrowser origins whose pages may read the answers, such as "
            "https://billing.example.com, separated by commas; when empty, every origin may, "
            "unless access tokens or a client CA are set, and then none\n"
            "  -costs value\n"
            "    \ttoken cost table as <feature bits>=<cost> entries separated by commas; "
            "replaces the default table 524288=10,1048576=15,2097152=20,4194304=25,8388608=35\n"
            "  -db string\n"
            "    \tThe sql database name to connect to, if no connection string is given. "
            "(default \"naluLicense\")\n"
            "  -entitled uint\n"
            "    \ttokens entitled in the entitlement period\n"
            "  -entitlement-end time\n"
            "    \tend of the entitlement period shown in the usage summaries (RFC 3339)\n"
            "  -entitlement-start time\n"
            "    \tstart of the entitlement period shown in the usage summaries (RFC 3339, such "
            "as 2024-01-01T00:00:00Z)\n"
            "  -header-timeout duration\n"
            "    \ttime allowed for receiving a request's header block, after which the "
            "connection is closed; 0 means no limit\n"
            "  -idle-timeout duration\n"
            "    \ttime a connection may wait for its next request before it is closed; 0 "
            "means no limit\n"
            "  -log-level value\n"
            "    \tthe log-level to use (default info)\n"
            "  -max-connections uint\n"
            "    \tmost connections served at once; one more is answered 503 and closed; 0 "
            "means no limit\n"
            "  -max-reports uint\n"
            "    \tmost reports worth storing in one POST /usage/features (413 beyond); 0 means "
            "no limit (default 100000)\n"
            "  -metrics-auth\n"
            "    \twith access tokens, /metrics needs the right read too (else it stays open)\n"
            "  -migrate\n"
            "    \tThis option is used for enabling/disabling the automatic migration of the "
            "database at startup. Enabled by default. (default true)\n"
            "  -pg-acquire-timeout duration\n"
            "    \ttime a request may wait for a free database connection before it is "
            "answered 503; 0 means no limit (default 5s)\n"
            "  -pg-connect-timeout duration\n"
            "    \ttime allowed for opening a database connection to one host (with several, "
            "the next is tried); 0 means no limit (default 10s)\n"
            "  -pg-statement-timeout duration\n"
            "    \ttime allowed for each database statement of the service (not the "
            "migrations); 0 means no limit\n"
            "  -pg-stream-conns uint\n"
            "    \tmost database connections that streaming replies (CSV listings, the export) "
            "may hold at once; 0 means half the pool\n"
            "  -pghost string\n"
            "    \tThe host where postgres is running, if no connection string is given. "
            "(default \"localhost\")\n"
            "  -pgpass string\n"
            "    \tThe password to use, if no connection string is given.\n"
            "  -pgport string\n"
            "    \tThe port postgres is running on, if no connection string is given. "
            "(default \"5433\")\n"
            "  -pgsslmode string\n"
            "    \tThe SSL mode to use, if no connection string is given. (default \"disable\")\n"
            "  -pguser string\n"
            "    \tThe user to use when connecting to sql db, if no connection string is given. "
            "(default \"naluvex\")\n"
            "  -read-connection-string string\n"
            "    \tconnection string of a hot standby that serves the CSV listings and the "
            "export (their rows may lag the primary's); empty means the main connection\n"
            "  -runtime-password string\n"
            "    \tDatabase password for the user used after migrations are complete.\n"
            "  -runtime-user string\n"
            "    \tAdditional user which will receive database permissions during migrations. "
            "The server will also use this user if a connection string is given after "
            "migrations are complete.\n"
            "  -send-timeout duration\n"
            "    \ttime a client may accept no byte of a reply before its connection is "
            "closed; 0 means no limit (default 1m0s)\n"
            "  -summary-update-interval duration\n"
            "    \tthe interval used to update the usage summary (default 1m0s)\n"
            "  -tlscert string\n"
            "    \tpath to the tls cert to use when serving via https\n"
            "  -tlsclientca string\n"
            "    \tpath to a PEM file of the CAs that client certificates must chain to; https "
            "clients without such a certificate are refused (needs tlscert and tlskey)\n"
            "  -tlskey string\n"
            "    \tpath to the tls key to use when serving via https\n");
}

// Registers flags out of name order and expects them sorted, from "d" to "v". The empty program
// name shortens the heading to "Usage:".
TEST(FlagSetTest, UsageLayoutRules) {
  FlagSet f("");
  bool v = true, q = false;
  std::string s;
  std::chrono::nanoseconds d{};
  log::Level l{};
  // "  -v" is four characters long, the limit for keeping help on the same line; a type word, as
  // in "  -d duration", pushes the help to the next one.
  f.BoolVar(&v, "v", true, "one-letter bool");
  f.BoolVar(&q, "q", false, "zero default hidden");
  // One flag tests two rules: the quote inside the default is escaped, and the second help line
  // gets its own indent.
  f.StringVar(&s, "s", "a\"b", "two\nlines");
  f.DurationVar(&d, "d", 0s, "zero duration hidden");
  // The level form uses the text of kPanic as its zero text, so this default is hidden, as 0s is
  // for the duration above.
  f.LevelVar(&l, "l", log::Level::kPanic, "zero level hidden");
  EXPECT_EQ(f.Usage(),
            "Usage:\n"
            "  -d duration\n    \tzero duration hidden\n"
            "  -l value\n    \tzero level hidden\n"
            "  -q\tzero default hidden\n"
            "  -s string\n    \ttwo\n    \tlines (default \"a\\\"b\")\n"
            "  -v\tone-letter bool (default true)\n");
}

// ParseOrExit ends the process on help and on errors, so those calls run inside EXPECT_EXIT, which
// checks the child's exit status and matches its stderr against a pattern.
TEST(FlagSetDeathTest, ParseOrExitStatuses) {
  // The pattern spans the line feed after the message, which shows that the summary follows the
  // error directly.
  EXPECT_EXIT(
      ServiceFlags().flags.ParseOrExit({"-nope"}), ::testing::ExitedWithCode(2),
      "flag provided but not defined: -nope\nUsage of nalu-usage-server:\n  -access-tokens");
  EXPECT_EXIT(ServiceFlags().flags.ParseOrExit({"-migrate=maybe"}), ::testing::ExitedWithCode(2),
              "invalid boolean value \"maybe\" for -migrate: parse error");
  // Help exits with 0, and the anchored pattern expects the summary to start the output, with no
  // error line ahead of it.
  EXPECT_EXIT(ServiceFlags().flags.ParseOrExit({"--help"}), ::testing::ExitedWithCode(0),
              "^Usage of nalu-usage-server:\n");
  ServiceFlags s;
  // Success returns normally, so this call can run in the test process, and the bound variable can
  // be read afterwards.
  EXPECT_THAT(s.flags.ParseOrExit({"-db", "x", "rest"}), ElementsAreArray(Strings{"rest"}));
  EXPECT_EQ(s.o.postgres.db_name, "x");
}

}  // namespace
}  // namespace nalu::config
