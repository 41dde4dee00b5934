// A strict CSV reader for tests of what the service's CSV writer produced:
// fields separated by ",", every record ended by one line feed (also the
// last), a field either bare (no comma, double quote, carriage return or
// line feed in it) or inside double quotes with inner quotes doubled and
// any other byte, line feeds included, taken as it is. Anything else, such
// as a quote inside a bare field, text after a closing quote or a missing
// final line feed, is an error naming the byte offset. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nalu::zip::testing {

using CSVRecord = std::vector<std::string>;

Result<std::vector<CSVRecord>> ReadCSV(std::string_view text);

}  // namespace nalu::zip::testing
