// Helpers for the ZIP tests that run real readers (unzip, zipinfo, Python's
// zipfile, bsdtar) on written archives, and a scoped time zone so that the
// wall-clock fields of an entry are known. Tests only; not thread-safe
// (TZ is process-wide).
#pragma once

#include <string>

#include "util/testing/shell.h"
#include "util/testing/temp_dir.h"

namespace nalu::zip::testing {

using CommandResult = ::nalu::testing::ShellResult;

// Runs `command` with /bin/sh and collects its standard output.
CommandResult RunCommand(const std::string& command);

// Whether `tool` is found on PATH.
bool HaveTool(const std::string& tool);

// Quotes `s` for /bin/sh.
std::string ShellQuote(const std::string& s);

// A file in a fresh temporary directory, both removed when this goes away.
class TempFile {
 public:
  explicit TempFile(const std::string& name);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  // Replaces the file's content.
  void Write(const std::string& content) const;

 private:
  nalu::testing::TempDir dir_;
  std::string path_;
};

// Sets TZ (a POSIX zone text such as "CET-1CEST,M3.5.0,M10.5.0/3") for the
// scope and restores the previous value afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace nalu::zip::testing
