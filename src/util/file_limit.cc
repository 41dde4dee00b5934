/*
 * Reads the soft and hard limits and, only if the soft one is lower, sets it to the hard one; the
 * hard limit is passed back unchanged, so no extra privilege is needed.
 */
#include "util/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nalu {

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error(std::string("getrlimit RLIMIT_NOFILE: ") + std::strerror(errno));
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Error(std::string("setrlimit RLIMIT_NOFILE: ") + std::strerror(errno));
    }
    lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace nalu
