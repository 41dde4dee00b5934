// Filling `Options` at start: defaults, environment, command line, the
// optional YAML file, and the command line once more so it has the last
// word. Start-up thread only.
#pragma once

#include "frame/env_config.h"
#include "frame/options.h"

namespace nalu::frame {

// Fills the options from `env` and the arguments (argv[0] names the flag
// set). Ends the process on a flag error (status 2), on -h/-help (status 0)
// and, through FailOnError (status 1), on an environment error ("failed to
// read config from env"), a file error ("read config from file") or
// settings that contradict each other ("invalid configuration").
Options FillOptions(int argc, const char* const* argv, const EnvLookup& env);

}  // namespace nalu::frame
