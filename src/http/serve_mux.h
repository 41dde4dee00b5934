// The endpoint multiplexer: routes a request by its (cleaned) path to the
// handler of the longest matching pattern. A pattern ending in "/" (such
// as "/" or "/ui/") matches itself and every path below it; any other
// pattern matches its path exactly. The query plays no part.
//
// Register everything first, then take handler(): it serves a snapshot of
// the table and is safe for concurrent requests. Handle is not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "http/handler.h"

namespace nalu::http {

class ServeMux {
 public:
  // Routes `pattern` to `handler`; a later registration of the same pattern
  // replaces the earlier one.
  void Handle(std::string pattern, Handler handler);

  // The routing handler. No match: 404 "404 page not found". A path equal
  // to a subtree pattern without its slash (and not registered itself)
  // gets 301 to the path with the slash, query kept.
  Handler handler() const;

 private:
  std::map<std::string, Handler> routes_;
};

// Removes `prefix` from the request path and passes the request on; a path
// without that prefix gets 404 "404 page not found".
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace nalu::http
