// The feature bit set `Feature`: a signed 64-bit integer in which each set
// bit stands for one feature of the product in use. The catalogue names the
// 24 single bits 0..23; bits 19..23 are the features that carry token costs
// by default. Plain value; the catalogue is immutable and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nalu::records {

struct Feature {
  constexpr Feature() = default;
  constexpr Feature(int64_t v) : value(v) {}  // NOLINT: a Feature is its integer

  // The catalogue name when the value is exactly one catalogue bit,
  // otherwise "Feature(<signed decimal>)".
  std::string String() const;

  friend constexpr bool operator==(Feature, Feature) = default;

  int64_t value = 0;
};

struct FeatureName {
  Feature feature;
  std::string_view name;
};

// The catalogue: bit i (value 1 << i) for i = 0..23, in bit order.
inline constexpr std::array<FeatureName, 24> kFeatureCatalogue = {{
    {int64_t{1} << 0, "FeatureViewer"},        {int64_t{1} << 1, "FeatureEditor"},
    {int64_t{1} << 2, "FeatureExport"},        {int64_t{1} << 3, "FeatureImport"},
    {int64_t{1} << 4, "FeaturePrint"},         {int64_t{1} << 5, "FeatureShare"},
    {int64_t{1} << 6, "FeatureComment"},       {int64_t{1} << 7, "FeatureAnnotate"},
    {int64_t{1} << 8, "FeatureMeasure"},       {int64_t{1} << 9, "FeatureCompare"},
    {int64_t{1} << 10, "FeatureSearch"},       {int64_t{1} << 11, "FeatureReporting"},
    {int64_t{1} << 12, "FeatureScheduler"},    {int64_t{1} << 13, "FeatureNotifications"},
    {int64_t{1} << 14, "FeatureArchive"},      {int64_t{1} << 15, "FeatureAudit"},
    {int64_t{1} << 16, "FeatureWorkflow"},     {int64_t{1} << 17, "FeatureScripting"},
    {int64_t{1} << 18, "FeatureAPIAccess"},    {int64_t{1} << 19, "FeatureAnalysis"},
    {int64_t{1} << 20, "FeatureSimulation"},   {int64_t{1} << 21, "FeatureRendering"},
    {int64_t{1} << 22, "FeatureOptimization"}, {int64_t{1} << 23, "FeatureAutomation"},
}};

// The costed features, bits 19..23.
inline constexpr Feature kFeatureAnalysis = kFeatureCatalogue[19].feature;
inline constexpr Feature kFeatureSimulation = kFeatureCatalogue[20].feature;
inline constexpr Feature kFeatureRendering = kFeatureCatalogue[21].feature;
inline constexpr Feature kFeatureOptimization = kFeatureCatalogue[22].feature;
inline constexpr Feature kFeatureAutomation = kFeatureCatalogue[23].feature;

}  // namespace nalu::records
