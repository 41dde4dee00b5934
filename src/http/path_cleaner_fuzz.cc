// Fuzzes the path normalisation behind the traversal check: a path that
// passes the check must clean to a rooted path without empty or "."
// elements, keep its trailing slash, and be stable under a second clean.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/path_cleaner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (nalu::http::HasTraversal(in)) return 0;  // refused before cleaning
  std::string out = nalu::http::cleanPath(in);
  if (out.empty() || out.front() != '/') std::abort();
  if (out.find("//") != std::string::npos) std::abort();
  if (out.find("/./") != std::string::npos) std::abort();
  if (out.size() >= 2 && out.ends_with("/.")) std::abort();
  if (nalu::http::HasTraversal(out)) std::abort();
  bool want_slash = !in.empty() && in.back() == '/' && out != "/";
  if (want_slash != (out.size() > 1 && out.back() == '/')) std::abort();
  if (nalu::http::cleanPath(out) != out) std::abort();
  return 0;
}
