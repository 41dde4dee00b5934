// Filling `Options` at start: defaults, environment, command line, the
// optional YAML file, and the command line once more so it has the last
// word. Start-up thread only.
#pragma once

#include "config/env_config.h"
#include "config/options.h"
#include "util/result.h"

namespace nalu::config {

// Fills the options from `env` and the arguments (argv[0] names the flag
// set). Ends the process on a flag error (status 2) and on -h/-help
// (status 0). Any other fault is returned with the step that met it in
// front: "failed to read config from env: ", "read config from file: " or,
// for settings that contradict each other, "invalid configuration: ".
Result<Options> FillOptions(int argc, const char* const* argv, const EnvLookup& env);

}  // namespace nalu::config
