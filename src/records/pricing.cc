/*
 * Builds the default price list on the first call and returns that same read-only object
 * afterwards.
 */
#include "records/pricing.h"

namespace nalu::records {

const CostTable& DefaultCostTable() {
  static const CostTable kDefault{
      {Feature(0x80000), Feature(0x100000), Feature(0x200000), Feature(0x400000),
       Feature(0x800000)},
      {10, 15, 20, 25, 35},
  };
  return kDefault;
}

}  // namespace nalu::records
