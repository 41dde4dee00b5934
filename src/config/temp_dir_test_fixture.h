// Test fixture: a fresh temporary directory per test, removed afterwards,
// a helper to write files into it, and one to fill Options from a command
// line and an environment. For the configuration tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/env_config.h"
#include "config/fill_options.h"
#include "config/options.h"

namespace nalu::config {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nalu-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Writes `content` to `name` in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // FillOptions over `args` (without the program name) and `env`.
  static Result<Options> TryFill(std::vector<std::string> args,
                                 const std::map<std::string, std::string, std::less<>>& env) {
    args.insert(args.begin(), "nalu-usage-server");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return FillOptions(static_cast<int>(argv.size()), argv.data(), EnvFromMap(env));
  }

  // As TryFill, for sources that must fill without a fault.
  static Options Fill(std::vector<std::string> args,
                      const std::map<std::string, std::string, std::less<>>& env) {
    Result<Options> o = TryFill(std::move(args), env);
    if (o.ok()) return std::move(*o);
    ADD_FAILURE() << "FillOptions: " << o.error().message();
    return Options();
  }

  std::string dir_;
};

}  // namespace nalu::config
