// Writes a whole archive from a list of entries, for tests, benchmarks and
// the fuzz target. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/result.h"
#include "zip/writer.h"

namespace nalu::zip::testing {

struct Item {
  EntryHeader header;
  std::string data;
};

// The archive of `items` in order, each entry's data given to Write in
// pieces of `piece` bytes (0: in one piece). The output is drained after
// every call, as a streaming caller would.
Result<std::string> WriteArchive(const std::vector<Item>& items, WriterOptions options = {},
                                 size_t piece = 0);

}  // namespace nalu::zip::testing
