/*
 * Builds the start-up options by passing one `Options` object through its sources: environment,
 * command line, YAML file, command line again. The flags write straight into that object, so the
 * order of the calls alone decides which value wins.
 */
#include "config/fill_options.h"

#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/flags.h"
#include "config/settings.h"

namespace nalu::config {

Result<Options> FillOptions(int argc, const char* const* argv, const EnvLookup& env,
                            Commands* commands) {
  Options o;
  FlagSet flags(argc > 0 ? argv[0] : "");
  AddCommandLineArguments(flags, o);
  std::string config_path;
  flags.StringVar(&config_path, "config", "", "YAML config file location.");
  Commands unused;
  // The flags need a place to write to even when the caller passes no `commands`.
  Commands& cmd = commands != nullptr ? *commands : unused;
  flags.StringVar(&cmd.new_token, "new-token", "",
                  "print a new random access token with this name and its line for the "
                  "access-token file, then exit (rights from -rights)");
  flags.StringVar(&cmd.rights, "rights", "",
                  "rights of the token made by -new-token: record, read or record,read");

  if (Status st = FromEnv(o, env); !st.ok()) {
    return st.error().Wrap("failed to read config from env");
  }

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // This first pass is what finds `config_path`.
  flags.ParseOrExit(args);

  if (!config_path.empty()) {
    if (Status st = cfgFromFile(o, config_path); !st.ok()) {
      return st.error().Wrap("read config from file");
    }
    // The command line overrides the file; the file is not read again.
    flags.ParseOrExit(args);
  }
  // Checked last, as a setting from one source may need its partner from another.
  if (Status st = CheckOptions(o); !st.ok()) return st.error().Wrap("invalid configuration");
  return o;
}

}  // namespace nalu::config
