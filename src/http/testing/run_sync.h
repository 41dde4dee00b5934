// Test helpers: run a coroutine to completion (util/run_sync.h), and build a
// request as the server would.
#pragma once

#include <string>
#include <utility>

#include "http/request.h"
#include "util/run_sync.h"

namespace nalu::http::testing {

// The one RunSync of the project (util/run_sync.h), under the name the
// http tests use.
using ::nalu::RunSync;

// A request as the server would build it for `method` and an origin-form
// `target` (path decoded, query raw).
inline Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  PercentDecode(std::string_view(target).substr(0, q), r.path, false);
  return r;
}

}  // namespace nalu::http::testing
