// A strict reader of the archives zip::Writer writes, for tests and the fuzz
// target: it walks the end records and the central directory, inflates each
// entry with zlib and checks the whole layout on the way: entries back to
// back from offset 0, each local header agreeing with its central record
// (ZIP64 extra with zero sizes, the same flags, times and name), the data
// descriptor with its signature and 8-byte sizes, CRC-32 and sizes of the
// inflated data, ZIP64 values present exactly where a field holds
// 0xFFFFFFFF, the central directory followed only by the end records.
// Any departure is an error naming it. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nalu::zip::testing {

struct ReadEntry {
  std::string name;
  std::string comment;
  std::string data;
  uint16_t flags = 0;
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
  std::optional<uint32_t> mtime;  // from the extended timestamp
  bool central_zip64 = false;     // the central record has a ZIP64 extra field
};

struct ReadArchive {
  std::vector<ReadEntry> entries;
  bool zip64_end = false;  // ZIP64 end record and locator present
};

Result<ReadArchive> ReadZip(std::string_view archive);

}  // namespace nalu::zip::testing
