#include "frame/setup_lila.h"

namespace nalu::frame {

Result<std::shared_ptr<usage::Lila>> SetupLila(const Options& options) {
  (void)options;
  return std::shared_ptr<usage::Lila>();
}

}  // namespace nalu::frame
