// The process's limit on open file descriptors (RLIMIT_NOFILE).
//
// Every connection, client or database, holds a descriptor; the usual soft
// limit of 1024 is below what a server with a thousand clients needs, while
// the hard limit is usually far higher. Thread-safe (one system call).
#pragma once

#include <cstdint>

#include "util/result.h"

namespace nalu {

// Raises the soft limit to the hard limit; returns the soft limit now in
// force. Fails with the system's reason when the limits cannot be read or
// set (the soft limit then stays as it was).
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace nalu
