#include "http/path_cleaner.h"

#include "http/error_reply.h"

namespace nalu::http {

namespace {

// Go-style lexical Clean of a rooted path; the result never ends in "/"
// unless it is the root.
std::string CleanRooted(std::string_view p) {
  std::string out = "/";
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view elem = p.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      // Back up to the previous element; nothing to remove at the root.
      if (out.size() > 1) {
        size_t slash = out.rfind('/');
        out.resize(slash == 0 ? 1 : slash);
      }
      continue;
    }
    if (out.size() > 1) out += '/';
    out.append(elem);
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted.reserve(p.size() + 1);
    rooted += '/';
    rooted.append(p);
    p = rooted;
  }
  std::string out = CleanRooted(p);
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

bool HasTraversal(std::string_view path) { return path.find("..") != std::string_view::npos; }

Handler PathCleaner(Handler next) {
  // Not a coroutine itself: it hands back the awaitable of the handler it
  // chose, so a request passes it without a frame of its own.
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (HasTraversal(r.path)) return ReplyError(w, 400, "invalid traversal");
    r.path = cleanPath(r.path);
    return next(w, r);
  };
}

}  // namespace nalu::http
