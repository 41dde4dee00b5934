// The per-feature grant report `Report` and its rows `FeatureUsage`. Their
// JSON keys are the field names themselves. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json_writer.h"

namespace nalu::records {

struct FeatureUsage {
  std::string Feature;
  int64_t NumCheckouts = 0;
  int64_t NumCheckins = 0;
  int64_t NumUsages = 0;

  friend bool operator==(const FeatureUsage&, const FeatureUsage&) = default;
};

struct Report {
  int64_t NumCheckedFeatures = 0;
  std::vector<FeatureUsage> Features;

  friend bool operator==(const Report&, const Report&) = default;
};

// {"Feature":..,"NumCheckouts":..,"NumCheckins":..,"NumUsages":..}
void AppendJSON(JsonWriter& w, const FeatureUsage& f);
// {"NumCheckedFeatures":..,"Features":[..]} - "Features" is null when empty.
void AppendJSON(JsonWriter& w, const Report& r);

}  // namespace nalu::records
