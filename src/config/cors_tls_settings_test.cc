// The client CA and the CORS origin list: how each source reads them, which
// origins are refused and why, and when access control counts as on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/env_config.h"
#include "config/options.h"
#include "config/setting_values.h"
#include "config/testing/settings_fixture.h"

namespace nalu::config {
namespace {

using testing::Vars;
using Origins = std::vector<std::string>;

using CORSTLSSettingsTest = testing::SettingsFixture;

TEST_F(CORSTLSSettingsTest, OriginsFromEachSource) {
  const std::string as_text = Write("text.yaml", "cors-origins: https://a.example, http://b:81\n");
  const std::string as_list = Write("list.yaml",
                                    "cors-origins:\n"
                                    "  - https://a.example\n"
                                    "  - \"https://[::1]:8443\"\n");
  // A key with nothing after its colon is a YAML null. That differs from leaving the key out: null
  // is applied, as an empty list.
  const std::string as_null = Write("null.yaml", "cors-origins:\n");
  // Sources replace each other and are never merged: in "flag over file" one origin from the flag
  // displaces both of the file's. The null row also sets the variable, because without it a null
  // that was ignored would give an empty list too and the row would prove nothing.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Vars env;
    Origins want;
  } cases[] = {
      {"default", {}, {}, {}},
      {"environment",
       {},
       {{"CORSORIGINS", " https://a.example ,http://localhost:8080"}},
       {"https://a.example", "http://localhost:8080"}},
      {"empty environment", {}, {{"CORSORIGINS", ""}}, {}},
      {"flag", {"-cors-origins", "https://c.example"}, {}, {"https://c.example"}},
      {"file text", {"-config", as_text}, {}, {"https://a.example", "http://b:81"}},
      {"file list", {"-config", as_list}, {}, {"https://a.example", "https://[::1]:8443"}},
      {"null in the file empties",
       {"-config", as_null},
       {{"CORSORIGINS", "https://a.example"}},
       {}},
      {"flag over file",
       {"-config", as_list, "--cors-origins=https://d.example"},
       {},
       {"https://d.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fill(c.args, c.env).cors_origins, c.want) << c.name;
}

TEST_F(CORSTLSSettingsTest, OriginsNoBrowserSendsAreRefused) {
  struct Case {
    const char* text;
    // A fragment of the message is enough, since it is searched for and not compared whole.
    const char* error;  // "" for accepted
  } cases[] = {
      {"https://billing.example.com", ""},
      {"http://127.0.0.1:8200", ""},
      {"https://[2001:db8::1]", ""},
      {"https://a.example, https://b.example", ""},
      {"null",
       "origin \"null\": null is what sandboxed frames and local files send, which any page can "
       "make; it is never allowed"},
      {"https://a.example,null", "origin \"null\": null is what sandboxed"},
      {"*", "origin \"*\": list each origin; * is not allowed"},
      {"billing.example.com",
       "origin \"billing.example.com\": expected http:// or https:// and a host"},
      {"ftp://a.example", "origin \"ftp://a.example\": expected http:// or https://"},
      {"https://a.example/", "origin \"https://a.example/\": an origin has no path"},
      {"https://a.example/ui", "an origin has no path, query or fragment, nor a trailing /"},
      {"https://u@a.example", "an origin has no user name"},
      {"https://Billing.example.com", "browsers send origins in lower case; write it so"},
      {"HTTPS://a.example", "expected http:// or https://"},
      {"https://a.example:443",
       "browsers leave out the default port 443; write the origin without it"},
      {"http://a.example:80", "browsers leave out the default port 80"},
      {"https://a.example:8443x", "port \"8443x\" is not a number from 1 to 65535"},
      {"https://a.example:65536", "port \"65536\" is not a number from 1 to 65535"},
      {"https://a.example:0443", "port \"0443\" is not a number"},
      {"https://a.example:", "port \"\" is not a number"},
      {"https://", "the host is missing"},
      {"https://:8443", "the host is missing"},
      {"https://a example", "a host holds only letters, digits, dots, hyphens and underscores"},
      {"https://[::1", "the host lacks its closing ]"},
      {"https://[::1]x", "expected a : and a port after the host"},
      {"https://[]", "expected an IPv6 address between [ and ]"},
      {"https://a.example,,https://b.example", "an empty entry between commas"},
      {"https://a.example,", "an empty entry between commas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseOrigins(c.text);
    // Accepted rows end here, as the checks below demand an error.
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed.ok()) << parsed.error().message();
      continue;
    }
    // Fatal, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
        << parsed.error().message();
  }

  // Each source reports the fault in its own frame.
  Options o;
  // CORSORIGINS is not treated as a secret variable, so its text is quoted in full, followed by
  // the reason from ParseOrigins.
  Status env = FromEnv(o, EnvFromMap({{"CORSORIGINS", "https://a.example/"}}));
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(),
            "environment variable CORSORIGINS (field CORSOrigins): \"https://a.example/\" is not a "
            "valid list of origins: origin \"https://a.example/\": an origin has no path, query or "
            "fragment, nor a trailing /");
  Status file = DecodeConfigYAML(o,
                                 "cors-origins:\n"
                                 "  - https://a.example\n"
                                 "  - \"null\"\n"
                                 "  - [x]\n");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(),
            "values that do not fit their settings:\n"
            "  line 3: cors-origins: origin \"null\": null is what sandboxed frames and local "
            "files send, which any page can make; it is never allowed\n"
            "  line 4: expected an origin, got a list");
  EXPECT_TRUE(o.cors_origins.empty()) << "a list with a fault is not taken in part";
  // The value as a whole has the wrong type, so there is one fault on the key's own line and none
  // for entries.
  Status mapping = DecodeConfigYAML(o, "cors-origins: {a: b}\n");
  ASSERT_FALSE(mapping.ok());
  EXPECT_EQ(mapping.error().message(),
            "values that do not fit their settings:\n"
            "  line 1: expected a list of origins, got a mapping");
}

TEST_F(CORSTLSSettingsTest, ClientCANeedsTheServerPair) {
  EXPECT_EQ(Fill({}, {}).tls_client_ca, "");
  EXPECT_EQ(
      Fill({}, {{"TLSCLIENTCA", "/e/ca.pem"}, {"TLSCERT", "c"}, {"TLSKEY", "k"}}).tls_client_ca,
      "/e/ca.pem");
  // The file supplies the server pair as well, so the next two fills pass the check on the
  // finished options.
  const std::string file = Write("c.yaml", "tls-cert: c\ntls-key: k\ntls-client-ca: /f/ca.pem\n");
  EXPECT_EQ(Fill({"-config", file}, {}).tls_client_ca, "/f/ca.pem");
  // The pair comes from the file and the CA from the flag. This works because the check runs once,
  // after all sources have been applied.
  EXPECT_EQ(Fill({"-config", file, "-tlsclientca", "/g/ca.pem"}, {}).tls_client_ca, "/g/ca.pem");

  // The three ways to lack the pair: both halves missing, the key missing, the certificate
  // missing. All give the same message.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-tlsclientca", "ca.pem"},
           {"-tlsclientca", "ca.pem", "-tlscert", "c"},
           {"-tlsclientca", "ca.pem", "-tlskey", "k"},
       }) {
    Result<Options> filled = TryFill(args, {});
    ASSERT_FALSE(filled.ok()) << args.size();
    EXPECT_EQ(filled.error().message(),
              "invalid configuration: tls-client-ca needs tls-cert and tls-key: client "
              "certificates are only checked over https");
  }
}

TEST_F(CORSTLSSettingsTest, AccessControlIsOnWithTokensOrAClientCA) {
  struct Case {
    const char* tokens;
    const char* client_ca;
    bool on;
  } cases[] = {
      {"", "", false},
      {"/e/tokens", "", true},
      {"", "/e/ca.pem", true},
      {"/e/tokens", "/e/ca.pem", true},
  };
  for (const auto& c : cases) {
    // The fields are set directly, so the check made by a full fill does not run. It would refuse
    // the rows that have a client CA but no server pair.
    Options o;
    o.access_tokens = c.tokens;
    o.tls_client_ca = c.client_ca;
    o.cors_origins = {"https://a.example"};  // a list does not switch it on
    // The first row is the one that tests the origin list: with neither tokens nor a CA, the list
    // alone must leave the result false.
    EXPECT_EQ(AccessControlOn(o), c.on) << c.tokens << " " << c.client_ca;
  }
}

}  // namespace
}  // namespace nalu::config
