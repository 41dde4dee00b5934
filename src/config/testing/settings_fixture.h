// Test fixture for the configuration tests: a fresh temporary directory per
// test for configuration files, and FillOptions over a command line and an
// environment given as values.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/env_config.h"
#include "config/fill_options.h"
#include "config/options.h"
#include "util/testing/temp_dir.h"

namespace nalu::config::testing {

using Vars = std::map<std::string, std::string, std::less<>>;

class SettingsFixture : public ::testing::Test {
 protected:
  // Writes `content` to `name` in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    return dir_.Write(name, content);
  }

  // FillOptions over `args` (without the program name) and `env`.
  static Result<Options> TryFill(std::vector<std::string> args, const Vars& env) {
    args.insert(args.begin(), "nalu-usage-server");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return FillOptions(static_cast<int>(argv.size()), argv.data(), EnvFromMap(env));
  }

  // As TryFill, for sources that must fill without a fault.
  static Options Fill(std::vector<std::string> args, const Vars& env) {
    Result<Options> o = TryFill(std::move(args), env);
    if (o.ok()) return std::move(*o);
    ADD_FAILURE() << "FillOptions: " << o.error().message();
    return Options();
  }

  nalu::testing::TempDir dir_{"nalu-config-test"};
};

}  // namespace nalu::config::testing
