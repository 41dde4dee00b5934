/*
 * Checks how the logger turns levels, fields and values into text lines, and which entries it
 * writes at a given level. The fixture sets the time zone to UTC, remembers the level and collects
 * finished lines in a vector, then puts the sink and level back. Some tests format a line
 * directly, others log through a Logger and look at the collected lines. The tests for aborting
 * and exiting run their statement in a child process and match its standard error.
 */
#include "util/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace nalu::log {
namespace {

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    saved_ = GetLevel();
    SetSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures `this`, so it must go before the fixture is destroyed.
    SetSinkForTest(nullptr);
    SetLevel(saved_);
  }
  std::vector<std::string> lines_;
  Level saved_;
};

TEST_F(LoggingTest, LevelNames) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"panic", Level::kPanic},     {"fatal", Level::kFatal},   {"error", Level::kError},
      {"warning", Level::kWarning}, {"info", Level::kInfo},     {"debug", Level::kDebug},
      {"trace", Level::kTrace},     {"warn", Level::kTrace},    {"INFO", Level::kTrace},
      {"", Level::kTrace},          {"verbose", Level::kTrace},
  };
  // Matching is exact and case-sensitive: "warn" and "INFO" both fall back to kTrace.
  for (const auto& c : cases) {
    EXPECT_EQ(LevelFromString(c.text), c.want) << c.text;
  }
  EXPECT_EQ(LevelString(Level::kWarning), "warning");
}

TEST_F(LoggingTest, UnknownLevelNumberAborts) {
  EXPECT_DEATH(LevelString(static_cast<Level>(7)), "unknown level: 7");
}

TEST_F(LoggingTest, LineLayout) {
  Logger l = Logger::WithFields(false, "setup", "");
  std::source_location here = std::source_location::current();
  std::string line = l.FormatLine(Level::kInfo, 1678874400, &here, "hello world");
  std::string caller = "logging_test.cc:" + std::to_string(here.line());
  EXPECT_EQ(line, "time=\"2023-03-15T10:00:00Z\" level=info msg=\"hello world\" caller=\"" +
                      caller + "\" periodic=false step=setup token=\n");
}

TEST_F(LoggingTest, ValueQuoting) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain-text_1.2/x@y^z+w", "plain-text_1.2/x@y^z+w"},
      {"", ""},
      {"a b", "\"a b\""},
      {"a:b", "\"a:b\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"back\\slash", "\"back\\\\slash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogValue(c.in), c.want) << c.in;
}

TEST_F(LoggingTest, LocalZoneOffset) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Logger l;
  // Berlin is still on winter time in mid-March, so 10:00 UTC prints as 11:00+01:00. A null
  // location and an empty message leave out their fields.
  std::string line = l.FormatLine(Level::kError, 1678874400, nullptr, "");
  EXPECT_EQ(line, "time=\"2023-03-15T11:00:00+01:00\" level=error\n");
}

TEST_F(LoggingTest, LevelGatesEntriesAndCaller) {
  SetLevel(Level::kInfo);
  Logger l = Logger::WithFields(true, "update-summary", "");
  l.Tracef("not written %v", 1);
  l.Infof("written %v of %v", 1, "two");
  l.Errorf("failed: %v", Error("boom"));
  // ASSERT, not EXPECT, because the lines below index into the vector.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[0], ::testing::HasSubstr(
                             "level=info msg=\"written 1 of two\" caller=\"logging_test.cc:"));
  EXPECT_THAT(lines_[0], ::testing::EndsWith(" periodic=true step=update-summary token=\n"));
  EXPECT_THAT(lines_[1], ::testing::HasSubstr("msg=\"failed: boom\""));
}

TEST_F(LoggingTest, FatalExitsOneAtEveryLevel) {
  Logger l = Logger::WithFields(false, "setup", "");
  // At kPanic the fatal line is suppressed, so "^$" demands empty standard error, yet the process
  // still exits with 1. The sink is reset inside the statement because the child inherits the
  // fixture's.
  EXPECT_EXIT(
      {
        SetSinkForTest(nullptr);
        SetLevel(Level::kPanic);
        l.Fatalf("shutting down due to error: %s: %s", "ctx", "cause");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        SetSinkForTest(nullptr);
        SetLevel(Level::kInfo);
        l.Fatalf("shutting down due to error: %s: %s", "ctx", "cause");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"shutting down due to error: ctx: cause\"");
}

}  // namespace
}  // namespace nalu::log
