/*
 * Checks the exact bytes appended for single fields and for whole records. Each table row becomes
 * a record of its own, so the expected text is the written field plus a line feed.
 */
#include "util/csv.h"

#include <gtest/gtest.h>

#include <string>

namespace nalu {
namespace {

struct Case {
  std::string field;
  std::string written;
};

TEST(CSVTest, FieldForms) {
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {" leading space", "\" leading space\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\xC2\xA0no-break space first", "\"\xC2\xA0no-break space first\""},
      {"\xE3\x80\x80ideographic space first", "\"\xE3\x80\x80ideographic space first\""},
      {"trailing space ", "trailing space "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"{\"a\":1}", "\"{\"\"a\"\":1}\""},
      {"{}", "{}"},
      {"\xFF invalid first byte", "\xFF invalid first byte"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    // A fresh string per row is needed because the call appends; a shared one would carry earlier
    // rows into the comparison.
    std::string out;
    AppendCSVRecord(out, {c.field});
    EXPECT_EQ(out, c.written + "\n") << c.field;
  }
}

TEST(CSVTest, RecordJoinsFieldsWithCommasAndEndsWithLineFeed) {
  std::string out;
  AppendCSVRecord(out, {"count", "time"});
  // Empty first and last fields leave bare separators, giving ",a b,", and the inner space needs
  // no quotes.
  AppendCSVRecord(out, {"", "a b", ""});
  EXPECT_EQ(out, "count,time\n,a b,\n");
}

}  // namespace
}  // namespace nalu
