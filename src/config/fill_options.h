// Filling `Options` at start: defaults, environment, command line, the
// optional YAML file, and the command line once more so it has the last
// word. Start-up thread only.
#pragma once

#include <string>

#include "config/env_config.h"
#include "config/options.h"
#include "util/result.h"

namespace nalu::config {

// What the command line may ask for instead of serving; these flags are not
// settings (no environment variable, no YAML key).
struct Commands {
  // -new-token NAME: print a new access token of that name and its line of
  // the access-token file, then exit. Empty: serve.
  std::string new_token;
  // -rights LIST: the rights of that token ("record", "read", "record,read").
  std::string rights;
};

// Fills the options from `env` and the arguments (argv[0] names the flag
// set), and `*commands` when given (the flags -new-token and -rights are
// known either way). Ends the process on a flag error (status 2) and on
// -h/-help (status 0). Any other fault is returned with the step that met
// it in front: "failed to read config from env: ", "read config from file: "
// or, for settings that contradict each other, "invalid configuration: ".
Result<Options> FillOptions(int argc, const char* const* argv, const EnvLookup& env,
                            Commands* commands = nullptr);

}  // namespace nalu::config
