/*
 * Layers the option sources over one record, each overwriting the fields it sets, and checks the
 * record once at the end, so contradictions are judged on the final values.
 */
#include "frame/fill_options.h"

#include <string>
#include <vector>

#include "frame/config_file.h"
#include "frame/fail.h"
#include "frame/flags.h"

namespace nalu::frame {

Options FillOptions(int argc, const char* const* argv, const EnvLookup& env) {
  Options o;
  FlagSet flags(argc > 0 ? argv[0] : "");
  AddCommandLineArguments(flags, o);
  std::string config_path;
  flags.StringVar(&config_path, "config", "", "YAML config file location.");

  FailOnError(FromEnv(o, env), "failed to read config from env");

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  flags.ParseOrExit(args);

  // The path comes from the first parse, which is why the file cannot be read any earlier.
  if (!config_path.empty()) {
    FailOnError(cfgFromFile(o, config_path), "read config from file");
    // The command line overrides the file; the file is not read again.
    flags.ParseOrExit(args);
  }
  FailOnError(CheckOptions(o), "invalid configuration");
  return o;
}

}  // namespace nalu::frame
