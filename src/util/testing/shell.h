// Shell commands for tests and benchmarks: a command's output and exit
// status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace nalu::testing {

struct ShellResult {
  // The exit status; -1 when the command could not be started or was ended
  // by a signal.
  int status = -1;
  // What it wrote to its standard output.
  std::string output;

  bool ok() const { return status == 0; }
};

// Runs `cmd` with /bin/sh and waits for it. Standard error is not read:
// append " 2>&1" to `cmd` for it.
inline ShellResult Shell(const std::string& cmd) {
  ShellResult r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, p)) r.output.append(chunk, n);
  const int st = ::pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace nalu::testing
