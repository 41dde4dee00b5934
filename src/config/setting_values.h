// The text forms of the setting values that have no home elsewhere: times,
// whole numbers and cost tables, as the command line and the environment
// write them, and browser origins. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// One browser origin exactly as browsers send it in the Origin header:
// "http://" or "https://", a host in lower case and a port only when it is
// not the scheme's default ("https://billing.example.com",
// "http://localhost:8080", "https://[::1]:8443"). Refuses "null" (which
// sandboxed frames and local files send, so any page can make it), "*",
// paths (a trailing "/" too), user names, upper case and default ports:
// none of them ever matches what a browser sends.
Status CheckOrigin(std::string_view origin);
// Origins separated by commas, each as CheckOrigin takes it; blanks around
// an entry are dropped and the empty text is the empty list.
Result<std::vector<std::string>> ParseOrigins(std::string_view text);
// The text form ParseOrigins reads.
std::string OriginsText(const std::vector<std::string>& origins);

}  // namespace nalu::config
