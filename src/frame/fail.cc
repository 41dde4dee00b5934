/*
 * Ends the process over a failed start-up step: an ok status returns at once, any other becomes
 * one fatal log line under step "setup".
 */
#include "frame/fail.h"

#include "util/logging.h"

namespace nalu::frame {

void FailOnError(const Status& status, std::string_view context) {
  if (status.ok()) return;
  log::Logger::WithFields(false, "setup", "")
      .Fatalf("shutting down due to error: %s: %s", context, status.error());
}

void FailOnError(const Status& status) {
  if (status.ok()) return;
  log::Logger::WithFields(false, "setup", "")
      .Fatalf("shutting down due to error: %s", status.error());
}

}  // namespace nalu::frame
