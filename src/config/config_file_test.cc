/*
 * Feeds small YAML texts to the decoder and compares the resulting Options, or the exact error
 * text, with what a table expects. Expected Options are built by applying a case's change to a
 * default object, so a field that the decoder touches by mistake shows up as a difference too.
 * Error cases compare whole messages, which pins wording, line numbers and order. The last test
 * goes through real files, since opening and reading have failures of their own before any
 * decoding starts.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "util/testing/temp_dir.h"

namespace nalu::config {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT throughout, so one run reports each differing field under the case name. Fields not
// listed here, such as access_tokens, are not compared; a case about one of them needs its line
// added first.
void ExpectSame(const Options& got, const Options& want, const std::string& name) {
  EXPECT_EQ(got.address, want.address) << name;
  EXPECT_EQ(got.log_level, want.log_level) << name;
  EXPECT_EQ(got.tls_cert, want.tls_cert) << name;
  EXPECT_EQ(got.tls_key, want.tls_key) << name;
  EXPECT_EQ(got.summary_update_interval.count(), want.summary_update_interval.count()) << name;
  EXPECT_EQ(got.migrate, want.migrate) << name;
  const PostgresConnection &g = got.postgres, &w = want.postgres;
  EXPECT_EQ(g.host, w.host) << name;
  EXPECT_EQ(g.port, w.port) << name;
  EXPECT_EQ(g.db_name, w.db_name) << name;
  EXPECT_EQ(g.user, w.user) << name;
  EXPECT_EQ(g.password, w.password) << name;
  EXPECT_EQ(g.ssl_mode, w.ssl_mode) << name;
  EXPECT_EQ(g.connection_string, w.connection_string) << name;
  EXPECT_EQ(g.runtime_user, w.runtime_user) << name;
  EXPECT_EQ(g.runtime_password, w.runtime_password) << name;
}

// Interval cases show how the form of a value picks its unit: plain 30 is 30 nanoseconds, 0x10 is
// 16, 2.9 is cut to 2, while text needs a unit, so '1.5h' gives 90 minutes. The sign is not judged
// at this stage, so -5s decodes as written.
TEST(ConfigFileTest, Decodes) {
  // The end marker cases cover a parser that looks one token past "...". A fault found there, as
  // in "}}}", makes the reader cut the text at the fault and load the part before it, so address
  // is still a.
  struct Case {
    const char* name;
    const char* yaml;
    // A plain function pointer, so the lambdas below cannot capture anything and work only on the
    // Options passed in.
    void (*want)(Options&);  // applied to the defaults
  } cases[] = {
      {"every key",
       "address: :9100\n"
       "log-level: debug\n"
       "tls-cert: /c.pem\n"
       "tls-key: /k.pem\n"
       "summary-update-interval: 1m30s\n"
       "migrate: false\n"
       "postgres:\n"
       "  host: db\n"
       "  port: 6000\n"
       "  dbname: lic\n"
       "  user: u\n"
       "  password: \"p w\"\n"
       "  sslmode: require\n"
       "  connection-string: postgres://x\n"
       "  runtime-user: ru\n"
       "  runtime-password: rp\n",
       [](Options& o) {
         o.address = ":9100";
         o.log_level = log::Level::kDebug;
         o.tls_cert = "/c.pem";
         o.tls_key = "/k.pem";
         o.summary_update_interval = 90s;
         o.migrate = false;
         // Filled by position, so the values must follow the declaration order of
         // PostgresConnection; the same holds for the nine empty strings further down.
         o.postgres = {"db", "6000", "lic", "u", "p w", "require", "postgres://x", "ru", "rp"};
       }},
      {"absent and unknown keys leave fields",
       "other: 1\nnested: {address: x}\npostgres:\n  host: h\n  extra: [1]\n",
       [](Options& o) { o.postgres.host = "h"; }},
      {"null values empty their fields",
       "address:\ntls-cert: ~\nsummary-update-interval: null\nmigrate: ~\npostgres:\n  user:\n",
       [](Options& o) {
         // tls-cert is null in this document as well but is not set here, so the case relies on
         // its default being empty already.
         o.address = "";
         o.summary_update_interval = 0s;
         o.migrate = false;
         o.postgres.user = "";
       }},
      {"null postgres empties all nine", "postgres:\naddress: a\n",
       [](Options& o) {
         // The null section clears only its own settings; the key after it is still decoded.
         o.address = "a";
         o.postgres = {"", "", "", "", "", "", "", "", ""};
       }},
      {"log-level without value is panic", "log-level:\n",
       [](Options& o) { o.log_level = log::Level::kPanic; }},
      {"log-level null is panic", "log-level: null\n",
       [](Options& o) { o.log_level = log::Level::kPanic; }},
      {"unknown log-level is trace", "log-level: verbose\n",
       [](Options& o) { o.log_level = log::Level::kTrace; }},
      {"numeric log-level is a name, so trace", "log-level: 2\n",
       [](Options& o) { o.log_level = log::Level::kTrace; }},
      {"plain integer interval counts nanoseconds", "summary-update-interval: 30\n",
       [](Options& o) { o.summary_update_interval = 30ns; }},
      {"interval text", "summary-update-interval: 30s\n",
       [](Options& o) { o.summary_update_interval = 30s; }},
      {"quoted interval text", "summary-update-interval: '1.5h'\n",
       [](Options& o) { o.summary_update_interval = 90min; }},
      {"hex interval", "summary-update-interval: 0x10\n",
       [](Options& o) { o.summary_update_interval = 16ns; }},
      {"negative interval is not checked here", "summary-update-interval: -5s\n",
       [](Options& o) { o.summary_update_interval = -5s; }},
      {"float interval is cut to whole nanoseconds", "summary-update-interval: 2.9\n",
       [](Options& o) { o.summary_update_interval = 2ns; }},
      {"numbers and words for text fields keep their text",
       "address: 8200\npostgres:\n  port: 5434\n  password: 0x1F\n  user: yes\n  dbname: 1.50\n",
       [](Options& o) {
         // Text fields take the scalar as written, without resolving its type: 0x1F does not
         // become 31, yes does not become true, and 1.50 keeps its last zero.
         o.address = "8200";
         o.postgres.port = "5434";
         o.postgres.password = "0x1F";
         o.postgres.user = "yes";
         o.postgres.db_name = "1.50";
       }},
      {"quoted null is text", "address: 'null'\n", [](Options& o) { o.address = "null"; }},
      {"later duplicate wins", "address: a\naddress: b\n", [](Options& o) { o.address = "b"; }},
      {"only the first document", "address: a\n---\naddress: b\n",
       [](Options& o) { o.address = "a"; }},
      {"a syntax error in a second document is not read", "address: a\n---\naddress: [\n",
       [](Options& o) { o.address = "a"; }},
      {"a syntax error after the end marker is not read", "address: a\n...\n}}}\n",
       [](Options& o) { o.address = "a"; }},
      {"text after the end marker is not read", "address: a\n...\n\"open\n",
       [](Options& o) { o.address = "a"; }},
      {"anchors and aliases", "address: &a x:1\ntls-cert: *a\n",
       [](Options& o) { o.address = o.tls_cert = "x:1"; }},
      {"null document empties everything", "---\n",
       [](Options& o) {
         // A lone "---" is a document whose value is null, unlike an empty text, which holds no
         // document and gives "EOF". Each setting then gets its zero value, which for the log
         // level is panic.
         o.address = "";
         o.log_level = log::Level::kPanic;
         o.summary_update_interval = 0s;
         o.migrate = false;
         o.postgres = {"", "", "", "", "", "", "", "", ""};
       }},
  };
  for (const auto& c : cases) {
    // Both start from the defaults, so a key that is absent from the YAML must leave the two
    // equal.
    Options got, want;
    Status st = DecodeConfigYAML(got, c.yaml);
    // Stops the whole test at the first text that fails to decode, so the cases after it do not
    // run.
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    c.want(want);
    ExpectSame(got, want, c.name);
  }
}

TEST(ConfigFileTest, YamlBooleanWords) {
  for (const char* w : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    Options o;
    // Starts from false so that the true checked below can only come from the decoded word.
    o.migrate = false;
    ASSERT_TRUE(DecodeConfigYAML(o, std::string("migrate: ") + w).ok()) << w;
    EXPECT_TRUE(o.migrate) << w;
  }
  // The quoted 'no' belongs here because the boolean reader looks at the scalar's text and not at
  // its quotes.
  for (const char* w :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF", "'no'"}) {
    Options o;
    ASSERT_TRUE(DecodeConfigYAML(o, std::string("migrate: ") + w).ok()) << w;
    EXPECT_FALSE(o.migrate) << w;
  }
}

TEST(ConfigFileTest, MisfitsAreCollectedWithLineNumbers) {
  struct Case {
    const char* yaml;
    // The whole message, with misfits in document order and lines counted from 1. Twenty nines do
    // not fit 64 signed bits, so they resolve as a float, which is too large for a duration as
    // well: hence "a number", and the value, being over ten bytes, is cut to seven and "...". A
    // quoted "30" is text, and as a duration text it lacks a unit.
    const char* error;
  } cases[] = {
      {"address: ok\n"
       "\n"
       "migrate: abc\n"
       "postgres:\n"
       "  host: [a, b]\n"
       "  port: {x: 1}\n"
       "summary-update-interval: soon\n",
       "values that do not fit their settings:\n"
       "  line 3: expected a boolean, got text `abc`\n"
       "  line 5: expected text, got a list\n"
       "  line 6: expected text, got a mapping\n"
       "  line 7: expected a duration, got text `soon`"},
      {"migrate: 1\n",
       "values that do not fit their settings:\n  line 1: expected a boolean, got an integer `1`"},
      {"migrate: \"true!\"\n",
       "values that do not fit their settings:\n  line 1: expected a boolean, got text `true!`"},
      {"summary-update-interval: \"30\"\n",
       "values that do not fit their settings:\n  line 1: expected a duration, got text `30`"},
      {"summary-update-interval: yes\n",
       "values that do not fit their settings:\n  line 1: expected a duration, got a boolean "
       "`yes`"},
      {"summary-update-interval: 99999999999999999999\n",
       "values that do not fit their settings:\n  line 1: expected a duration, got a number "
       "`9999999...`"},
      {"summary-update-interval: .inf\n",
       "values that do not fit their settings:\n  line 1: expected a duration, got a number "
       "`.inf`"},
      {"log-level: [debug]\n",
       "values that do not fit their settings:\n  line 1: expected text, got a list"},
      {"postgres: localhost\n",
       "values that do not fit their settings:\n  line 1: expected a mapping of connection "
       "settings, "
       "got text `localhost`"},
      {"- a\n- b\n",
       "values that do not fit their settings:\n  line 1: expected a mapping of settings, got a "
       "list"},
      {"just text\n",
       "values that do not fit their settings:\n  line 1: expected a mapping of settings, got text "
       "`just text`"},
      {"address: [\n", "yaml: line 2: end of sequence flow not found"},
      {"", "EOF"},
      {"# only a comment\n\n   # and another\n", "EOF"},
  };
  for (const auto& c : cases) {
    Options o;
    Status st = DecodeConfigYAML(o, c.yaml);
    // The error is read on the next line, so a text that decodes after all must end the test here.
    ASSERT_FALSE(st.ok()) << c.yaml;
    EXPECT_EQ(st.error().message(), c.error) << c.yaml;
  }
  // Values that fit are applied beside the misfits.
  Options o;
  // The misfit comes first on purpose: decoding has to go on past it and still set address, even
  // though the call as a whole fails.
  ASSERT_FALSE(DecodeConfigYAML(o, "migrate: maybe\naddress: :1\n").ok());
  EXPECT_EQ(o.address, ":1");
}

TEST(ConfigFileOnDiskTest, ReadsFilesAndReportsOpenErrors) {
  const nalu::testing::TempDir dir("nalu-config-test");
  // Shared by the calls below, so that the last check can tell whether a failed read changed what
  // the first one set.
  Options o;
  ASSERT_TRUE(cfgFromFile(o, dir.Write("c.yaml", "address: :9100\n")).ok());
  EXPECT_EQ(o.address, ":9100");

  // Opening and reading succeed with zero bytes; the error comes from the decoder, which is why it
  // carries no path.
  Status empty = cfgFromFile(o, dir.Write("empty.yaml", ""));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "EOF");

  std::string missing = dir.path() + "/missing.yaml";
  Status st = cfgFromFile(o, missing);
  ASSERT_FALSE(st.ok());
  // The system's text starts with a capital, which the reader lowers to fit in the middle of a
  // message.
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");

  // A directory can be opened read-only, so the failure comes from the first read and the message
  // starts with "read" instead of "open".
  Status on_dir = cfgFromFile(o, dir.path());
  ASSERT_FALSE(on_dir.ok());
  EXPECT_EQ(on_dir.error().message(), "read " + dir.path() + ": is a directory");
  // Still the value from the first file: none of the three failures got as far as setting a field.
  EXPECT_EQ(o.address, ":9100");
}

}  // namespace
}  // namespace nalu::config
