/*
 * Helps tests run shell commands, write temporary files and switch the process time zone for a
 * scope.
 */
#include "zip/testing/tools.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <fstream>

namespace nalu::zip::testing {

CommandResult RunCommand(const std::string& command) { return ::nalu::testing::Shell(command); }

bool HaveTool(const std::string& tool) {
  return RunCommand("command -v " + ShellQuote(tool) + " >/dev/null 2>&1").status == 0;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

TempFile::TempFile(const std::string& name)
    : dir_("nalu-zip-test"), path_(dir_.path() + "/" + name) {}

void TempFile::Write(const std::string& content) const {
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
}

ScopedTZ::ScopedTZ(const char* tz) {
  if (const char* old = getenv("TZ")) {
    had_ = true;
    // Copied because setenv may invalidate the pointer; had_ tells an empty TZ from an unset one.
    old_ = old;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (had_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace nalu::zip::testing
