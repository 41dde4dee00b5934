// The records that price usage: the `Entitlement` (the period
// and the tokens entitled in it) and the token `CostTable`. Plain values,
// fixed when UsageCore is built and only read afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "records/feature.h"
#include "util/time.h"

namespace nalu::records {

// The period of an entitlement and the tokens entitled in it. Unset times and
// 0 tokens when none is configured.
struct Entitlement {
  Time Start;
  Time End;
  uint64_t Entitled = 0;

  friend bool operator==(const Entitlement&, const Entitlement&) = default;
};

// Entry i prices the feature bits Features[i] at Costs[i] tokens; both lists
// have the same length. An entry is charged once per token period of a
// session whose features share at least one bit with it.
struct CostTable {
  std::vector<Feature> Features;
  std::vector<int64_t> Costs;

  size_t size() const { return Features.size(); }
  friend bool operator==(const CostTable&, const CostTable&) = default;
};

// The five default entries, bits 19 to 23: 0x80000=10, 0x100000=15,
// 0x200000=20, 0x400000=25, 0x800000=35, in this order.
const CostTable& DefaultCostTable();

}  // namespace nalu::records
