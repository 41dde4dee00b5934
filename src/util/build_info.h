// Build information, fixed for the process: the version text shown by the
// web page and the commit time and revision recorded by the build ("N/A"
// each when the build recorded none). Set once by the entry point before
// anything else runs; read-only afterwards.
#pragma once

#include <string>

namespace nalu {

struct BuildInfo {
  std::string version = "23.1";
  std::string commit_time = "N/A";
  std::string commit_revision = "N/A";
};

const BuildInfo& GetBuildInfo();
// Called once at start, before any other thread runs.
void SetBuildInfo(BuildInfo info);

}  // namespace nalu
