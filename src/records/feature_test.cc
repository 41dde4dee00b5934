#include "records/feature.h"

#include <gtest/gtest.h>

#include <set>

namespace nalu::records {
namespace {

TEST(FeatureTest, CatalogueNamesEverySingleBit) {
  std::set<std::string> names;
  for (int bit = 0; bit < 24; ++bit) {
    Feature f(int64_t{1} << bit);
    std::string name = f.String();
    EXPECT_EQ(name, kFeatureCatalogue[bit].name);
    EXPECT_EQ(kFeatureCatalogue[bit].feature, f);
    EXPECT_EQ(name.rfind("Feature", 0), 0u) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 24u) << "names must be distinct";
  EXPECT_EQ(kFeatureAutomation.value, 0x800000);
  EXPECT_EQ(kFeatureAnalysis.value, 0x80000);
}

TEST(FeatureTest, FallbackText) {
  struct Case {
    int64_t v;
    const char* text;
  };
  const Case cases[] = {
      {3, "Feature(3)"},
      {0, "Feature(0)"},
      {-1, "Feature(-1)"},
      {16777216, "Feature(16777216)"},
      {0x800001, "Feature(8388609)"},
      {INT64_MIN, "Feature(-9223372036854775808)"},
      {INT64_MAX, "Feature(9223372036854775807)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Feature(c.v).String(), c.text);
}

}  // namespace
}  // namespace nalu::records
