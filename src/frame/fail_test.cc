/*
 * Exercises the fatal path with death tests: EXPECT_EXIT runs its statement in a child process and
 * matches the exit status and stderr, so the test itself survives each exit. The second test
 * drives FillOptions the same way.
 */
#include "frame/fail.h"

#include <gtest/gtest.h>

#include "config/fill_options.h"
#include "util/logging.h"

namespace nalu::frame {
namespace {

TEST(FailOnErrorTest, ExitsOnlyOnError) {
  FailOnError(Status(), "never");  // returns
  FailOnError(Status());           // returns
  EXPECT_EXIT(FailOnError(Error("boom"), "failed to setup quorel"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"shutting down due to error: failed to setup quorel: boom\" "
              "caller=\"fail.cc:[0-9]+\" periodic=false step=setup token=\n");
  // At level panic the fatal line is held back, so stderr must be empty ("^$"), yet the exit
  // status stays 1.
  EXPECT_EXIT(
      {
        log::SetLevel(log::Level::kPanic);
        FailOnError(Error("boom"), "quiet");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// Start-up's first step: a configuration fault ends the process with its
// step named first.
TEST(FailOnErrorTest, ConfigurationFaultsAreFatal) {
  auto fill = [](std::vector<const char*> argv, config::EnvLookup env) {
    // Stands in for the program name, so each case lists only its real arguments.
    argv.insert(argv.begin(), "nalu-usage-server");
    Result<config::Options> o =
        config::FillOptions(static_cast<int>(argv.size()), argv.data(), env);
    FailOnError(o.ok() ? Status() : Status(o.error()));
  };
  EXPECT_EXIT(fill({}, config::EnvFromMap({{"MIGRATE", ""}})), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"shutting down due to error: failed to read config from env: "
              "environment variable MIGRATE \\(field Migrate\\): .* is not a valid boolean: "
              "expected 1, t, .* or False\".* periodic=false "
              "step=setup token=");
  EXPECT_EXIT(fill({"-config", "/nonexistent/none.yaml"}, config::EnvFromMap({})),
              ::testing::ExitedWithCode(1),
              "msg=\"shutting down due to error: read config from file: open "
              "/nonexistent/none.yaml: no such file or directory\"");
  // "-1s" parses as a duration; the refusal comes from the check of the filled options, hence the
  // context "invalid configuration".
  EXPECT_EXIT(fill({"-idle-timeout", "-1s"}, config::EnvFromMap({})), ::testing::ExitedWithCode(1),
              "msg=\"shutting down due to error: invalid configuration: idle-timeout -1s is "
              "negative");
}

}  // namespace
}  // namespace nalu::frame
