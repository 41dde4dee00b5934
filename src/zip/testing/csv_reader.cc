/*
 * Parses CSV text in one pass, adding each finished field to the current record and moving that
 * record to the result at its line feed.
 */
#include "zip/testing/csv_reader.h"

namespace nalu::zip::testing {

Result<std::vector<CSVRecord>> ReadCSV(std::string_view text) {
  std::vector<CSVRecord> records;
  auto bad = [](size_t at, const char* what) {
    return Error("csv: " + std::string(what) + " at byte " + std::to_string(at));
  };
  size_t i = 0;
  CSVRecord record;
  while (i < text.size()) {
    std::string field;
    if (text[i] == '"') {
      // A doubled quote adds one quote and skips both bytes; a single one ends the field and
      // leaves i just behind it.
      for (++i;; ++i) {
        if (i == text.size()) return bad(i, "quoted field not closed");
        if (text[i] != '"') {
          field += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    } else {
      for (; i < text.size() && text[i] != ',' && text[i] != '\n'; ++i) {
        if (text[i] == '"' || text[i] == '\r')
          return bad(i, "quote or carriage return in a bare field");
        field += text[i];
      }
    }
    if (i == text.size()) return bad(i, "record without its line feed");
    record.push_back(std::move(field));
    if (text[i] == '\n') {
      records.push_back(std::move(record));
      record.clear();
    } else if (text[i] != ',') {
      return bad(i, "text after a closing quote");
    }
    ++i;
  }
  // Text ending in a comma leaves the loop with fields still held, so "c," is refused here, while
  // empty text gives no records.
  if (!record.empty()) return bad(i, "record without its line feed");
  return records;
}

}  // namespace nalu::zip::testing
