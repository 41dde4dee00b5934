/*
 * Checks how a `Feature` value turns into text. A value with exactly one of the bits 0 to 23 set
 * gives a name, and the other values tried give their signed decimal number. The named constants
 * are pinned to their numeric values as well.
 */
#include "records/feature.h"

#include <gtest/gtest.h>

namespace nalu::records {
namespace {

TEST(FeatureTest, CatalogueNamesEverySingleBit) {
  // The product's names, bit 0 first.
  const char* const names[24] = {
      "FeatureViewer",     "FeatureEditor",        "FeatureExport",       "FeatureImport",
      "FeaturePrint",      "FeatureShare",         "FeatureComment",      "FeatureAnnotate",
      "FeatureMeasure",    "FeatureCompare",       "FeatureSearch",       "FeatureReporting",
      "FeatureScheduler",  "FeatureNotifications", "FeatureArchive",      "FeatureAudit",
      "FeatureWorkflow",   "FeatureScripting",     "FeatureAPIAccess",    "FeatureAnalysis",
      "FeatureSimulation", "FeatureRendering",     "FeatureOptimization", "FeatureAutomation"};
  // Shifting a 64-bit one walks through 1, 2, 4 and so on up to 0x800000.
  for (int bit = 0; bit < 24; ++bit) {
    EXPECT_EQ(Feature(int64_t{1} << bit).String(), names[bit]) << "bit " << bit;
  }
  // The costed features are bits 19 to 23.
  EXPECT_EQ(kFeatureAnalysis.value, 0x80000);
  EXPECT_EQ(kFeatureSimulation.value, 0x100000);
  EXPECT_EQ(kFeatureRendering.value, 0x200000);
  EXPECT_EQ(kFeatureOptimization.value, 0x400000);
  EXPECT_EQ(kFeatureAutomation.value, 0x800000);
}

TEST(FeatureTest, FallbackText) {
  struct Case {
    int64_t v;
    const char* text;
  };
  // 3 and 0x800001 each combine two named bits and still give a number, not a list of names.
  // 16777216 is bit 24, the first one past the names.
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
