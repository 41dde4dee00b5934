// Test helper: collects the log lines written (from any thread) while it
// lives, instead of sending them to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/logging.h"
#include "util/mutex.h"

namespace nalu::testing {

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTest([this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each with its line feed.
  std::vector<std::string> lines() const {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace nalu::testing
