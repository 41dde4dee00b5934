// Turns database operation names into metric label values in lower snake
// case (GetUsageSummaryInterval -> get_usage_summary_interval). Results are
// cached; the cache only grows, since the set of names is fixed. Safe for
// concurrent use: lookups take the read side of the lock, a miss computes
// without the lock and stores under the write side.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/mutex.h"

namespace nalu::metrics {

class labelSanitizer {
 public:
  // The sanitized form of `raw`, from the cache when seen before.
  std::string sanitize(std::string_view raw);
  // The cached form of `raw`, and whether there was one.
  std::pair<std::string, bool> checkCache(std::string_view raw) const;

 private:
  const std::regex invalidLabelChars_{R"(\W)"};
  const std::regex startChars_{"(.)([A-Z][a-z]+)"};
  const std::regex midChars_{"([a-z0-9])([A-Z])"};
  const std::regex doubleReplaced_{"__+"};
  mutable SharedMutex lock_;
  std::unordered_map<std::string, std::string> cache_ GUARDED_BY(lock_);
};

labelSanitizer newLabelSanitizer();

}  // namespace nalu::metrics
