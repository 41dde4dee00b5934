// The per-endpoint method filter. Built once; read-only; safe for
// concurrent requests.
#pragma once

#include <string>
#include <vector>

#include "http/handler.h"

namespace nalu::http {

// A handler that answers OPTIONS itself (200 with `methods` joined by ", "
// and "Content-Type, Authorization"), passes methods in `methods` (exact,
// case-sensitive) to `fn`, and answers any other with 405 "invalid request
// on endpoint <path>, expecting [<methods>] but got <method>" through the
// error reply (step "handle-only", periodic).
Handler OnlyMethods(Handler fn, std::vector<std::string> methods);

}  // namespace nalu::http
