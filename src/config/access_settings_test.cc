// The access-control settings (the token file, whether /metrics needs a
// token) through every source, their defaults, and the command-line-only
// request for a new token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/fill_options.h"
#include "config/options.h"
#include "config/testing/settings_fixture.h"

namespace nalu::config {
namespace {

using testing::Vars;
using AccessSettingsTest = testing::SettingsFixture;

TEST_F(AccessSettingsTest, OffByDefaultAndSetByEachSource) {
  const Options none = Fill({}, {});
  EXPECT_EQ(none.access_tokens, "");
  EXPECT_FALSE(none.metrics_auth);

  // The file says false where the environment says true, so the second row passes only if a
  // written false overrides a true instead of counting as an absent key.
  const std::string file =
      Write("c.yaml", "access-tokens: /etc/nalu/from-file\nmetrics-auth: false\n");
  const Vars env = {{"ACCESSTOKENS", "/etc/nalu/from-env"}, {"METRICSAUTH", "true"}};
  // The environment stays set in every row and later rows add to it. With three sources present
  // the path ends as from-flag, and a bare -metrics-auth turns the file's false back to true.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* tokens;
    bool metrics;
  } cases[] = {
      {"environment", {}, "/etc/nalu/from-env", true},
      {"file over environment", {"-config", file}, "/etc/nalu/from-file", false},
      {"flags over file",
       {"-config", file, "-access-tokens", "/etc/nalu/from-flag", "-metrics-auth"},
       "/etc/nalu/from-flag",
       true},
  };
  for (const auto& c : cases) {
    const Options o = Fill(c.args, env);
    EXPECT_EQ(o.access_tokens, c.tokens) << c.name;
    EXPECT_EQ(o.metrics_auth, c.metrics) << c.name;
  }
}

TEST_F(AccessSettingsTest, NewTokenIsACommandNotASetting) {
  // Mixes two spellings: a double dash with the value in the next argument, and a single dash with
  // the value after an equals sign. The first element stands for the program name.
  std::vector<const char*> argv = {"nalu-usage-server", "--new-token", "finance", "-rights=read"};
  Commands commands;
  auto o = FillOptions(static_cast<int>(argv.size()), argv.data(), EnvFromMap({}), &commands);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(commands.new_token, "finance");
  EXPECT_EQ(commands.rights, "read");
  // The request goes to commands alone, so the token file setting keeps its empty default.
  EXPECT_EQ(o->access_tokens, "");
}

}  // namespace
}  // namespace nalu::config
