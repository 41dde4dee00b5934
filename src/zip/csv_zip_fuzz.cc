// Fuzzes the export's path: CSV records of arbitrary fields, written with
// AppendCSVRecord into entries of a zip::Writer in pieces of arbitrary
// size, must come back exactly from the strict test reader (which checks
// the archive's whole layout) and the strict CSV reader: the same entries
// with their names, comments and times, the same bytes, the same fields.
// Entry names and comments are arbitrary bytes too: a header the writer
// refuses (not UTF-8, empty) must be refused exactly then and leave the
// entry before it open, so what follows still lands there.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/csv.h"
#include "util/escape.h"
#include "zip/testing/csv_reader.h"
#include "zip/testing/zip_reader.h"
#include "zip/writer.h"

namespace {

namespace zt = nalu::zip::testing;

bool IsUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = nalu::ValidUTF8RuneLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

struct Expected {
  std::string name;
  std::string comment;
  int64_t unix = 0;
  std::string csv;
  std::vector<zt::CSVRecord> records;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  nalu::zip::WriterOptions options;
  options.force_zip64 = in.ConsumeBool();
  options.level = in.ConsumeIntegralInRange(-1, 9);
  size_t piece = in.ConsumeIntegralInRange<size_t>(0, 40);

  std::string out, archive;
  nalu::zip::Writer w(&out, options);
  std::vector<Expected> want;
  int entries = in.ConsumeIntegralInRange(0, 4);
  for (int e = 0; e < entries; ++e) {
    Expected x;
    x.name = in.ConsumeRandomLengthString(16);
    x.comment = in.ConsumeRandomLengthString(32);
    x.unix = in.ConsumeIntegralInRange<int64_t>(-(int64_t{1} << 33), int64_t{1} << 33);
    bool valid = !x.name.empty() && IsUTF8(x.name) && IsUTF8(x.comment);
    nalu::Status s = w.CreateEntry({x.name, x.comment, nalu::Time::FromUnix(x.unix)});
    Check(s.ok() == valid);
    if (valid) want.push_back(x);

    // Records; after a refused header they belong to the entry before it.
    std::string csv;
    std::vector<zt::CSVRecord> records;
    int n = in.ConsumeIntegralInRange(0, 8);
    for (int r = 0; r < n; ++r) {
      zt::CSVRecord fields(in.ConsumeIntegralInRange<size_t>(1, 6));
      for (auto& f : fields) f = in.ConsumeRandomLengthString(24);
      std::vector<std::string_view> views(fields.begin(), fields.end());
      nalu::AppendCSVRecord(csv, views);
      records.push_back(std::move(fields));
    }
    std::string_view rest = csv;
    do {
      size_t k = piece == 0 ? rest.size() : std::min(piece, rest.size());
      Check(w.Write(rest.substr(0, k)).ok() == !want.empty());
      rest.remove_prefix(k);
      archive += out;
      out.clear();
    } while (!rest.empty());
    if (!want.empty()) {
      want.back().csv += csv;
      for (auto& r : records) want.back().records.push_back(std::move(r));
    }
  }
  Check(w.Close().ok());
  archive += out;
  Check(w.bytes_out() == archive.size());

  auto read = zt::ReadZip(archive);
  Check(read.ok());
  Check(read->zip64_end == options.force_zip64);
  Check(read->entries.size() == want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const zt::ReadEntry& got = read->entries[i];
    Check(got.name == want[i].name && got.comment == want[i].comment);
    Check(got.data == want[i].csv);
    bool in_range = want[i].unix >= 0 && want[i].unix <= INT32_MAX;
    Check(got.mtime.has_value() == in_range);
    if (in_range) Check(*got.mtime == static_cast<uint32_t>(want[i].unix));
    auto records = zt::ReadCSV(got.data);
    Check(records.ok());
    Check(*records == want[i].records);
  }
  return 0;
}
