/*
 * Holds one process-wide record, created with its defaults on first use and overwritten in place.
 */
#include "util/build_info.h"

namespace nalu {

namespace {
BuildInfo& Info() {
  static BuildInfo info;
  return info;
}
}  // namespace

const BuildInfo& GetBuildInfo() { return Info(); }
void SetBuildInfo(BuildInfo info) { Info() = std::move(info); }

}  // namespace nalu
