// The entitlement and cost-table settings through every source: their text
// forms, flags, environment, YAML file, and the checks that span settings.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/env_config.h"
#include "config/fill_options.h"
#include "config/options.h"
#include "config/setting_values.h"
#include "config/settings.h"
#include "config/testing/settings_fixture.h"

namespace nalu::config {
namespace {

using testing::Vars;

// Builds the two parallel lists of a cost table from pairs, so that entry i of Features always
// belongs to entry i of Costs.
records::CostTable Table(std::vector<std::pair<int64_t, int64_t>> entries) {
  records::CostTable t;
  for (auto [f, c] : entries) {
    t.Features.emplace_back(f);
    t.Costs.push_back(c);
  }
  return t;
}

// Dereferences the parse result unchecked, so it is only for literals known to be valid RFC 3339
// times.
Time At(const char* rfc3339) { return *Time::ParseRFC3339(rfc3339); }

TEST(CostTableTextTest, ReadsEntriesAndRefusesBadOnes) {
  // Covers the forms that are read (decimal, hexadecimal, spaces around every part, a cost of 0)
  // and one fault per refused text. In "1=2," the comma promises another entry, so the empty rest
  // is reported as entry "". The twenty nines exceed 64 bits and count as no integer.
  struct Case {
    const char* text;
    // Compared only when `error` is null; refused cases leave it empty.
    records::CostTable want;
    const char* error;  // nullptr: no error
  } cases[] = {
      {"524288=10", Table({{524288, 10}}), nullptr},
      {"524288=10,1048576=15", Table({{524288, 10}, {1048576, 15}}), nullptr},
      {" 0x80000 = 10 , 3=0", Table({{0x80000, 10}, {3, 0}}), nullptr},
      {"", {}, "the cost table is empty"},
      {"  ", {}, "the cost table is empty"},
      {"524288", {}, "entry \"524288\": expected <feature bits>=<cost>"},
      {"1=2,", {}, "entry \"\": expected <feature bits>=<cost>"},
      {"x=2", {}, "entry \"x=2\": feature bits \"x\" are not an integer"},
      {"1=ten", {}, "entry \"1=ten\": cost \"ten\" is not an integer"},
      {"0=5", {}, "entry \"0=5\": a feature value of 0 matches no feature"},
      {"1=-1", {}, "entry \"1=-1\": cost -1 is below 0"},
      {"99999999999999999999=1",
       {},
       "entry \"99999999999999999999=1\": feature bits "
       "\"99999999999999999999\" are not an integer"},
  };
  for (const auto& c : cases) {
    auto t = ParseCostTable(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
      EXPECT_EQ(*t, c.want) << c.text;
      // Writing the table and reading it again must give the same table. The text itself may
      // differ: " 0x80000 = 10 , 3=0" is written back as "524288=10,3=0".
      EXPECT_EQ(ParseCostTable(CostTableText(*t)).value(), *t) << c.text;
    } else {
      // Stops the test here, because the next line reads an error that exists only on failure.
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().message(), c.error) << c.text;
    }
  }
}

TEST(PricingFlagsTest, FlagsSetTheEntitlementAndTheTable) {
  Options o;
  FlagSet flags("nalu-usage-server");
  AddCommandLineArguments(flags, o);
  // Mixes the two spellings, a value as the next argument and a value after `=`, with one dash and
  // with two.
  auto r = flags.Parse({"-entitlement-start", "2024-01-01T00:00:00Z",
                        "--entitlement-end=2024-12-31T23:59:59Z", "-entitled", "100000", "-costs",
                        "524288=10,1048576=15"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.error;
  EXPECT_EQ(o.entitlement,
            (records::Entitlement{At("2024-01-01T00:00:00Z"), At("2024-12-31T23:59:59Z"), 100000}));
  // Must hold before the dereference below, as `costs` stays empty unless a source sets it.
  ASSERT_TRUE(o.costs.has_value());
  EXPECT_EQ(*o.costs, Table({{524288, 10}, {1048576, 15}}));

  // The expected text has two layers: the flag parser names the flag and quotes the whole value,
  // then comes the value parser's own message. An empty -costs is an error and does not mean "no
  // table"; leaving the flag out does.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"-costs", "0=1"},
       "invalid value \"0=1\" for flag -costs: entry \"0=1\": a feature value of 0 matches no "
       "feature"},
      {{"-costs", ""}, "invalid value \"\" for flag -costs: the cost table is empty"},
      {{"-entitled", "-5"},
       "invalid value \"-5\" for flag -entitled: expected a whole number of tokens, 0 or more"},
      {{"-entitlement-end", "2024-01-01"},
       "invalid value \"2024-01-01\" for flag -entitlement-end: expected an RFC 3339 time such "
       "as 2024-01-01T00:00:00Z"},
  };
  // New options and a new flag set for each case, so no earlier value or parse state carries over.
  for (const auto& c : bad) {
    Options fresh;
    FlagSet f("nalu-usage-server");
    AddCommandLineArguments(f, fresh);
    auto res = f.Parse(c.args);
    EXPECT_EQ(res.outcome, FlagSet::Outcome::kError) << c.args[0];
    EXPECT_EQ(res.error, c.error);
  }
}

TEST(PricingEnvTest, VariablesFollowTheNamingRule) {
  Options o;
  // A dot in a field's name becomes an underscore in the variable's, so Entitlement.Start is read
  // from ENTITLEMENT_START.
  ASSERT_TRUE(FromEnv(o, EnvFromMap({{"ENTITLEMENT_START", "2024-01-01T00:00:00+01:00"},
                                     {"ENTITLEMENT_END", "2025-01-01T00:00:00Z"},
                                     {"ENTITLEMENT_ENTITLED", "42"},
                                     {"COSTS", "1=1,2=2"}}))
                  .ok());
  // Midnight at +01:00 is 23:00 UTC on the day before, so this checks that the offset is applied
  // and not dropped.
  EXPECT_EQ(o.entitlement.Start, At("2023-12-31T23:00:00Z"));
  EXPECT_EQ(o.entitlement.End, At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(o.entitlement.Entitled, 42u);
  // An empty optional never equals a table, so this also proves that `costs` was set.
  EXPECT_EQ(o.costs, Table({{1, 1}, {2, 2}}));

  // The message names the variable, the field and the kind of value before giving the parser's
  // reason. A variable set to an empty string counts as given: an empty COSTS is refused, not
  // ignored.
  struct Case {
    Vars vars;
    const char* error;
  } bad[] = {
      {{{"COSTS", ""}},
       "environment variable COSTS (field Costs): \"\" is not a valid cost table: the cost table "
       "is empty"},
      {{{"COSTS", "1=-3"}},
       "environment variable COSTS (field Costs): \"1=-3\" is not a valid cost table: entry "
       "\"1=-3\": cost -3 is below 0"},
      {{{"ENTITLEMENT_ENTITLED", "lots"}},
       "environment variable ENTITLEMENT_ENTITLED (field Entitlement.Entitled): \"lots\" is not "
       "a valid number of tokens: expected a whole number of tokens, 0 or more"},
      {{{"ENTITLEMENT_START", "yesterday"}},
       "environment variable ENTITLEMENT_START (field Entitlement.Start): \"yesterday\" is not a "
       "valid time: expected an RFC 3339 time such as 2024-01-01T00:00:00Z"},
  };
  for (const auto& c : bad) {
    Options fresh;
    Status st = FromEnv(fresh, EnvFromMap(c.vars));
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(PricingYamlTest, DecodesAndReportsMisfitsWithTheirLines) {
  Options o;
  // Times may be plain or quoted, and entries may be in flow or block style within one list.
  // 0x100000 is read as 1048576, and its cost of 0 is valid.
  ASSERT_TRUE(DecodeConfigYAML(o,
                               "entitlement:\n"
                               "  start: 2024-01-01T00:00:00Z\n"
                               "  end: \"2024-06-30T00:00:00Z\"\n"
                               "  entitled: 5000\n"
                               "costs:\n"
                               "  - {features: 524288, cost: 10}\n"
                               "  - features: 0x100000\n"
                               "    cost: 0\n")
                  .ok());
  EXPECT_EQ(o.entitlement,
            (records::Entitlement{At("2024-01-01T00:00:00Z"), At("2024-06-30T00:00:00Z"), 5000}));
  EXPECT_EQ(o.costs, Table({{524288, 10}, {0x100000, 0}}));

  // Null values go back to the defaults.
  ASSERT_TRUE(DecodeConfigYAML(o, "entitlement:\ncosts:\n").ok());
  // The document above went into the same options, which held 5000 tokens and two entries, so
  // these lines show that a null clears earlier values.
  EXPECT_EQ(o.entitlement, records::Entitlement{});
  EXPECT_FALSE(o.costs.has_value());

  // Faults inside an entry carry the line of that entry, 2 in these texts, while a fault of the
  // list itself carries the line of the `costs` key. The reasons for a zero feature and a negative
  // cost read as they do for flags.
  struct Case {
    const char* yaml;
    const char* error;
  } bad[] = {
      {"costs: []\n", "line 1: costs: the cost table is empty"},
      {"costs:\n  - {features: 0, cost: 1}\n",
       "line 2: costs: a feature value of 0 matches no feature"},
      {"costs:\n  - {features: 1, cost: -2}\n", "line 2: costs: cost -2 is below 0"},
      {"costs:\n  - {features: 1}\n", "line 2: costs: each entry needs features and cost"},
      {"costs:\n  - {features: one, cost: 1}\n",
       "line 2: expected an integer for costs features, got text `one`"},
      {"costs: 524288=10\n", "line 1: expected a list of costs entries, got text `524288=10`"},
      {"entitlement:\n  entitled: -1\n",
       "line 2: expected entitled tokens as a whole number of 0 or more, got an integer `-1`"},
      {"entitlement:\n  start: soon\n",
       "line 2: expected an RFC 3339 time for entitlement start, got text `soon`"},
  };
  for (const auto& c : bad) {
    Options fresh;
    Status st = DecodeConfigYAML(fresh, c.yaml);
    ASSERT_FALSE(st.ok()) << c.yaml;
    // Each document has one fault, so the heading is followed by a single indented line.
    EXPECT_EQ(st.error().message(),
              std::string("values that do not fit their settings:\n  ") + c.error)
        << c.yaml;
    // A list with a bad entry must leave no table behind, not even an empty one.
    EXPECT_FALSE(fresh.costs.has_value()) << c.yaml;
  }
}

using PricingFillTest = testing::SettingsFixture;

TEST_F(PricingFillTest, CommandLineOverFileOverEnvironment) {
  const std::string file = Write("c.yaml",
                                 "entitlement: {entitled: 20}\n"
                                 "costs: [{features: 2, cost: 2}]\n");
  // The three sources give 10, 20 and 30 tokens and tables with different keys, so each result
  // names its source.
  const Vars env = {{"ENTITLEMENT_ENTITLED", "10"}, {"COSTS", "1=1"}};
  EXPECT_EQ(Fill({}, env).entitlement.Entitled, 10u);
  // The file's table replaces the environment's as a whole; merging them would leave 1=1 beside
  // 2=2.
  EXPECT_EQ(Fill({"-config", file}, env).costs, Table({{2, 2}}));
  // Flags win although the file is named on the same command line before them.
  Options o = Fill({"-config", file, "-entitled", "30", "-costs", "3=3"}, env);
  EXPECT_EQ(o.entitlement.Entitled, 30u);
  EXPECT_EQ(o.costs, Table({{3, 3}}));
  // Absent everywhere: no entitlement and no explicit table.
  Options none = Fill({}, {});
  EXPECT_EQ(none.entitlement, records::Entitlement{});
  EXPECT_FALSE(none.costs.has_value());
}

TEST_F(PricingFillTest, AnEndBeforeTheStartIsRefused) {
  // Start from the environment, end from the command line: checked once all
  // sources are in.
  Result<Options> filled = TryFill({"-entitlement-end", "2023-01-01T00:00:00Z"},
                                   {{"ENTITLEMENT_START", "2024-01-01T00:00:00Z"}});
  // Each time is valid alone, so the failure can come only from the check that sees both.
  ASSERT_FALSE(filled.ok());
  // TryFill puts "invalid configuration: " before the text that CheckOptions builds.
  EXPECT_EQ(filled.error().message(),
            "invalid configuration: entitlement end 2023-01-01T00:00:00Z lies before entitlement "
            "start 2024-01-01T00:00:00Z");
  // Either end alone, or both equal, is fine.
  EXPECT_TRUE(CheckOptions(Fill({"-entitlement-end", "2023-01-01T00:00:00Z"}, {})).ok());
  // Equal times pass because only an end strictly before the start is refused.
  EXPECT_TRUE(CheckOptions(Fill({"-entitlement-start", "2023-01-01T00:00:00Z", "-entitlement-end",
                                 "2023-01-01T00:00:00Z"},
                                {}))
                  .ok());
}

}  // namespace
}  // namespace nalu::config
