// The request target of a request line, split into what handlers see.
// Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nalu::http {

// Splits `target` into its percent-decoded path and its raw query (without
// "?"). Accepts origin form ("/p?q"), absolute form ("http://h/p?q", whose
// path is empty when it names only the host) and "*". Returns false, with
// `path` and `query` unspecified, on any other form or a malformed escape
// in the path.
bool SplitTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace nalu::http
