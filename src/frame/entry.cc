#include "frame/entry.h"

#include "frame/build_info_values.h"
#include "util/build_info.h"

namespace nalu::frame {

int Main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  SetBuildInfo(BuildInfo{"23.1", NALU_BUILD_COMMIT_TIME, NALU_BUILD_COMMIT_REVISION});
  return 0;
}

}  // namespace nalu::frame
