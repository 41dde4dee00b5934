// Reading `Options` from environment variables.
//
// Each row of the settings table (settings.h) names its variable: the field
// name in upper case without separators (SUMMARYUPDATEINTERVAL); the
// connection fields with the prefix POSTGRES_ (POSTGRES_DBNAME); the
// connection string from POSTGRES_POSTGRES_CONNECTION_STRING, or, only when
// that is unset, from POSTGRES_CONNECTION_STRING. Values are read in the
// text forms of the command line, except that booleans name the words they
// accept and durations give the reason of a fault. A variable set to the
// empty text is applied; an unset one leaves its field. Thread-safe as far
// as the lookup is.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/options.h"
#include "util/result.h"

namespace nalu::config {

// Returns a variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup ProcessEnv();
// A fixed set of variables (for tests and tools).
EnvLookup EnvFromMap(std::map<std::string, std::string, std::less<>> vars);

// Applies the variables to `o` in the order of the settings table. The first value that does not
// convert stops with an error naming the variable, field, value and type;
// values of password and connection-string variables are never shown.
Status FromEnv(Options& o, const EnvLookup& env);

// The conversion error of FromEnv:
// `env: parsing "<value>" as <type> for field <field> (<variable>): <reason>`.
Error EnvConversionError(std::string_view variable, std::string_view field, std::string_view value,
                         std::string_view type, std::string_view reason);

}  // namespace nalu::config
