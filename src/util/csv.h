// CSV records in the one form every listing and export of the service
// writes: fields separated by ",", each record ended by a single line feed.
// A field is quoted when it contains a comma, a double quote, a carriage
// return or a line feed, when it begins with a white-space character
// (Unicode's), or when it is exactly the two characters `\.`; inside quotes
// a double quote is doubled and every other byte is copied as it is. Empty
// fields are written empty. Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace nalu {

// Whether `field` is written inside double quotes.
bool CSVFieldNeedsQuotes(std::string_view field);

// Appends one record (fields and the closing line feed) to `out`.
void AppendCSVRecord(std::string& out, std::span<const std::string_view> fields);
void AppendCSVRecord(std::string& out, std::initializer_list<std::string_view> fields);

}  // namespace nalu
