/*
 * Feeds a list of entries through one Writer and gathers its output buffer after each successful
 * call, giving up at the first error.
 */
#include "zip/testing/archive.h"

#include <algorithm>
#include <string_view>

namespace nalu::zip::testing {

Result<std::string> WriteArchive(const std::vector<Item>& items, WriterOptions options,
                                 size_t piece) {
  std::string archive;
  std::string out;
  Writer w(&out, options);
  auto drain = [&] {
    archive += out;
    out.clear();
  };
  for (const Item& item : items) {
    if (auto s = w.CreateEntry(item.header); !s) return s.error();
    drain();
    std::string_view data = item.data;
    // Runs at least once, so an entry without data still gets one empty Write.
    do {
      size_t n = piece == 0 ? data.size() : std::min(piece, data.size());
      if (auto s = w.Write(data.substr(0, n)); !s) return s.error();
      drain();
      data.remove_prefix(n);
    } while (!data.empty());
  }
  if (auto s = w.Close(); !s) return s.error();
  drain();
  // Compared after the last drain, when the archive holds all the output.
  if (w.bytes_out() != archive.size()) return Error("bytes_out differs from the archive size");
  return archive;
}

}  // namespace nalu::zip::testing
