// The text forms of the setting values that have no home elsewhere: times,
// whole numbers and cost tables, as the command line and the environment
// write them. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/pricing.h"
#include "util/result.h"
#include "util/time.h"

namespace nalu::config {

// An entitlement time: RFC 3339 ("2024-01-01T00:00:00Z").
Result<Time> ParseSettingTime(std::string_view text);
// A number of tokens: a whole decimal number, 0 or more.
Result<uint64_t> ParseTokens(std::string_view text);
// A count (connections, reports): a whole decimal number, 0 or more.
Result<uint64_t> ParseCount(std::string_view text);

// Reads a cost table written as "<features>=<cost>" entries separated by
// commas ("524288=10,0x100000=15"); features in decimal or 0x hexadecimal.
// Fails on an empty table, malformed text and entries that CheckCostEntry
// refuses; the error names the entry and the fault.
Result<records::CostTable> ParseCostTable(std::string_view text);
// The text form ParseCostTable reads, features in decimal.
std::string CostTableText(const records::CostTable& table);
// One entry of a cost table: the features must not be 0 and the cost must
// not be below 0.
Status CheckCostEntry(int64_t features, int64_t cost);

}  // namespace nalu::config
