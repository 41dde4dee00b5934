/*
 * Turns a feature value into its catalogue name, or into a numeric form when it has none.
 */
#include "records/feature.h"

#include <bit>

namespace nalu::records {

std::string Feature::String() const {
  if (value > 0 && std::has_single_bit(static_cast<uint64_t>(value))) {
    // 8 gives bit 3, "FeatureImport"; 1 << 24 is a single bit past the catalogue and becomes
    // "Feature(16777216)", and 3 has two bits and becomes "Feature(3)".
    auto bit = static_cast<size_t>(std::countr_zero(static_cast<uint64_t>(value)));
    if (bit < kFeatureCatalogue.size()) return std::string(kFeatureCatalogue[bit].name);
  }
  return "Feature(" + std::to_string(value) + ")";
}

}  // namespace nalu::records
