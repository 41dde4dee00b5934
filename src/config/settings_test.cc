/*
 * Checks the settings table against itself and then against its three readers. The first test
 * looks for names or fields used twice and for kinds that do not fit their fields. The second
 * takes a sample value for each row, sets it by flag, by environment and by YAML in separate
 * Options records, and requires all three to come out equal. Both loop over Settings(), so a new
 * row is covered without a new test.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "config/config_file.h"
#include "config/env_config.h"
#include "config/testing/same_options.h"

namespace nalu::config {
namespace {

// Whether the field of `s` has the type its kind reads.
bool FieldMatchesKind(const Setting& s) {
  Options o;
  SettingField f = s.field(o);
  switch (s.kind) {
    case SettingKind::kText:
      return std::holds_alternative<std::string*>(f);
    case SettingKind::kLevel:
      return std::holds_alternative<log::Level*>(f);
    case SettingKind::kBool:
      return std::holds_alternative<bool*>(f);
    case SettingKind::kDuration:
      return std::holds_alternative<std::chrono::nanoseconds*>(f);
    case SettingKind::kCount:
    case SettingKind::kTokens:
      return std::holds_alternative<uint64_t*>(f);
    case SettingKind::kTime:
      return std::holds_alternative<Time*>(f);
    case SettingKind::kCostTable:
      return std::holds_alternative<std::optional<records::CostTable>*>(f);
    case SettingKind::kOrigins:
      return std::holds_alternative<std::vector<std::string>*>(f);
  }
  // Reached only when the kind holds a value outside the enumerators; a row like that counts as a
  // mismatch.
  return false;
}

TEST(SettingsTest, EachNameOnceAndEachFieldOfItsKind) {
  std::set<std::string_view> flags, variables;
  std::set<std::string> keys;
  // Addresses within the single record `o` below, so two rows that point at the same field
  // collide. A new record per row would hide that.
  std::set<void*> fields;
  Options o;
  for (const Setting& s : Settings()) {
    EXPECT_TRUE(flags.insert(s.flag).second) << s.flag;
    EXPECT_TRUE(variables.insert(s.variable).second) << s.variable;
    if (!s.fallback_variable.empty()) {
      // Goes into the same set as the main variables, so a fallback cannot share a name with
      // another row's variable.
      EXPECT_TRUE(variables.insert(s.fallback_variable).second) << s.fallback_variable;
    }
    // A key need only be unique within its section, so both are joined: "postgres.host", or
    // ".address" at the top level.
    EXPECT_TRUE(keys.insert(std::string(s.section) + "." + std::string(s.key)).second) << s.key;
    EXPECT_TRUE(fields.insert(std::visit([](auto* p) -> void* { return p; }, s.field(o))).second)
        << s.flag;
    EXPECT_TRUE(FieldMatchesKind(s)) << s.flag;
    EXPECT_FALSE(s.help.empty()) << s.flag;
  }
}

// A value of each kind that every source reads and that no default equals:
// as the command line and the environment write it, and as YAML does.
std::pair<std::string, std::string> Sample(const Setting& s) {
  switch (s.kind) {
    case SettingKind::kText:
      return {"x:1", "x:1"};
    case SettingKind::kLevel:
      return {"debug", "debug"};
    case SettingKind::kBool: {
      Options defaults;
      // A bool has just one value that differs from its default, so the sample is the opposite of
      // what a fresh record holds.
      return FieldOf<bool>(s, defaults) ? std::pair{"false", "false"} : std::pair{"true", "true"};
    }
    case SettingKind::kDuration:
      return {"1m30s", "1m30s"};
    case SettingKind::kCount:
    case SettingKind::kTokens:
      return {"7", "7"};
    case SettingKind::kTime:
      return {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"};
    case SettingKind::kCostTable:
      return {"1=2", "[{features: 1, cost: 2}]"};
    case SettingKind::kOrigins:
      return {"https://a.example,http://b.example:8080",
              "[https://a.example, \"http://b.example:8080\"]"};
  }
  return {};
}

TEST(SettingsTest, EverySourceSetsEverySettingAlike) {
  for (const Setting& s : Settings()) {
    const auto [text, yaml_value] = Sample(s);

    Options by_flag;
    FlagSet flags("nalu-usage-server");
    AddCommandLineArguments(flags, by_flag);
    auto parsed = flags.Parse({"-" + std::string(s.flag) + "=" + text});
    ASSERT_EQ(parsed.outcome, FlagSet::Outcome::kOk) << s.flag << ": " << parsed.error;
    // Guards the comparisons below: if the sample equalled the default, a source that ignored the
    // setting would still pass.
    EXPECT_FALSE(testing::SameOptions(by_flag, Options())) << s.flag << " changed nothing";

    Options by_env;
    ASSERT_TRUE(FromEnv(by_env, EnvFromMap({{std::string(s.variable), text}})).ok()) << s.variable;
    EXPECT_TRUE(testing::SameOptions(by_env, by_flag)) << s.variable;

    // Nests the key when the row has a section: "pghost" gives "postgres:" and then an indented
    // "host: x:1", while "address" gives the one line "address: x:1".
    std::string yaml = s.section.empty() ? std::string(s.key) + ": " + yaml_value + "\n"
                                         : std::string(s.section) + ":\n  " + std::string(s.key) +
                                               ": " + yaml_value + "\n";
    Options by_file;
    Status st = DecodeConfigYAML(by_file, yaml);
    ASSERT_TRUE(st.ok()) << yaml << st.error().message();
    EXPECT_TRUE(testing::SameOptions(by_file, by_flag)) << yaml;
  }
}

}  // namespace
}  // namespace nalu::config
