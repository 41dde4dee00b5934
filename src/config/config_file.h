// Reading `Options` from a YAML configuration file.
//
// One document whose top level is a mapping of the keys of the settings
// table (settings.h): those of the "postgres" section in a postgres mapping,
// those of the "entitlement" section in an entitlement mapping; costs is a
// list of {features, cost} mappings whose entries must have features other
// than 0 and a cost of 0 or more (an empty list is a fault, null means the
// default table). Unknown keys are ignored, an absent key leaves its field,
// a null value sets the empty value (a null mapping, all of its settings).
// Booleans take the YAML 1.1 words (yes/no, on/off, ...); a plain integer
// for a duration counts nanoseconds, text is read as "90s", "1m30s"; any
// scalar for a text field is taken as written. Values that do not fit are
// reported together: "values that do not fit their settings:\n  line 3:
// expected a boolean, got text `abc`".
// Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "config/options.h"
#include "util/result.h"

namespace nalu::config {

// Opens the file at `path` and decodes its first document into `o`. A file
// without a document gives the error "EOF"; one that cannot be opened gives
// "open <path>: <reason>".
Status cfgFromFile(Options& o, const std::string& path);

// Decodes the first document of `text` into `o`, as cfgFromFile does with
// the file's content.
Status DecodeConfigYAML(Options& o, std::string_view text);

}  // namespace nalu::config
