// The table of the service's settings: one row per setting, naming its
// command-line flag, environment variable, YAML key, field of `Options`,
// kind of value (which picks the parser of each source) and help text. The
// field's initializer in options.h is its default. The command line (and
// its usage summary), the environment reader and the YAML reader loop over
// this table; a new setting is a field and a row.
//
// The table is built on first use and only read afterwards: thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/flags.h"
#include "config/options.h"
#include "records/pricing.h"
#include "util/logging.h"
#include "util/time.h"

namespace nalu::config {

// What a setting holds, and so how each source reads it.
enum class SettingKind {
  kText,       // taken as written
  kLevel,      // a log level by name; any other name is trace
  kBool,       // the boolean words of each source
  kDuration,   // "1m30s"; in YAML also a count of nanoseconds
  kCount,      // a whole number, 0 or more
  kTokens,     // a whole number of tokens, 0 or more
  kTime,       // RFC 3339
  kCostTable,  // "<feature bits>=<cost>,..."; in YAML a list of {features, cost}
  kOrigins,    // "https://a.example,https://b.example"; in YAML also a list
};

// The field of one setting in an Options record; the alternative matches
// the row's kind (kCount and kTokens: uint64_t; kOrigins: a list of texts).
using SettingField =
    std::variant<std::string*, log::Level*, bool*, std::chrono::nanoseconds*, uint64_t*, Time*,
                 std::optional<records::CostTable>*, std::vector<std::string>*>;

struct Setting {
  SettingKind kind;
  std::string_view flag;      // -<flag> on the command line
  std::string_view variable;  // environment variable
  // Read only when `variable` is unset; "" for none.
  std::string_view fallback_variable;
  std::string_view field_name;  // the field as environment errors name it
  std::string_view section;     // the YAML mapping holding `key`; "" for the top level
  std::string_view key;         // YAML key
  std::string help;             // help text of the usage summary
  SettingField (*field)(Options& o);
};

// Every setting, in the order the environment is read.
const std::vector<Setting>& Settings();

// The field of `s` in `o` as a T; aborts when T does not match the row.
template <class T>
T& FieldOf(const Setting& s, Options& o) {
  SettingField field = s.field(o);
  T** p = std::get_if<T*>(&field);
  if (p == nullptr) std::abort();
  return **p;
}

// Registers every setting's flag on `flags` (all but "config"), bound to
// its field in `o`, with the field's current value as default. `o` must
// outlive `flags`.
void AddCommandLineArguments(FlagSet& flags, Options& o);

}  // namespace nalu::config
