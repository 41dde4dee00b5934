// The fatal path of start-up.
//
// Thread-safe; meant for the start-up thread, before anything is served.
#pragma once

#include <string_view>

#include "util/result.h"

namespace nalu::frame {

// Does nothing for an ok status. Otherwise logs at fatal level, with step
// "setup", "shutting down due to error: <context>: <error>" and ends the
// process with exit status 1, whatever the log level.
void FailOnError(const Status& status, std::string_view context);
// As above, for an error that names its context itself:
// "shutting down due to error: <error>".
void FailOnError(const Status& status);

}  // namespace nalu::frame
