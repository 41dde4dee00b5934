// Fuzzes the command-line flag parser with the service's flag set: the
// input is split at NUL bytes into arguments. Beyond not crashing: a parse
// ends in one of its three outcomes with a consistent report (an error
// names itself first and carries the usage summary; help carries the
// summary alone; success leaves a tail of the arguments, never beginning
// with a flag unless after "--"); and, as start-up parses the same
// arguments twice (before and after the YAML file), parsing them again over
// the result gives the same Options.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/flags.h"
#include "config/options.h"
#include "config/settings.h"
#include "config/testing/same_options.h"

namespace {

using nalu::config::AddCommandLineArguments;
using nalu::config::FlagSet;
using nalu::config::Options;
using nalu::config::testing::SameOptions;

struct Parsed {
  Options options;
  std::string config;
  FlagSet::ParseResult result;
};

void Parse(const std::vector<std::string>& args, Parsed& p) {
  FlagSet flags("nalu-usage-server");
  AddCommandLineArguments(flags, p.options);
  flags.StringVar(&p.config, "config", p.config, "YAML config file location.");
  p.result = flags.Parse(args);
  const std::string usage = flags.Usage();
  switch (p.result.outcome) {
    case FlagSet::Outcome::kOk:
      if (!p.result.output.empty() || !p.result.error.empty()) std::abort();
      break;
    case FlagSet::Outcome::kHelp:
      if (p.result.output != usage) std::abort();
      break;
    case FlagSet::Outcome::kError:
      if (p.result.error.empty() || p.result.output != p.result.error + "\n" + usage) std::abort();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  Parsed first;
  Parse(args, first);
  if (first.result.outcome == FlagSet::Outcome::kOk) {
    const auto& tail = first.result.args;
    if (tail.size() > args.size()) std::abort();
    const size_t consumed = args.size() - tail.size();
    for (size_t i = 0; i < tail.size(); ++i) {
      if (tail[i] != args[consumed + i]) std::abort();
    }
    // Parsing stops at a non-flag, a lone "-", or after "--".
    if (!tail.empty() && tail[0].size() >= 2 && tail[0][0] == '-' &&
        !(consumed > 0 && args[consumed - 1] == "--")) {
      std::abort();
    }
  }
  if (first.result.outcome != FlagSet::Outcome::kOk) return 0;
  // The second parse of start-up: over the first one's result.
  Parsed second;
  second.options = first.options;
  second.config = first.config;
  Parse(args, second);
  if (second.result.outcome != FlagSet::Outcome::kOk ||
      !SameOptions(first.options, second.options) || first.config != second.config ||
      second.result.args != first.result.args) {
    std::abort();
  }
  return 0;
}
