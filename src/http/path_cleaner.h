// The outermost wrapper of the request pipeline: refuses paths that hold
// ".." and normalises the rest. Built once; read-only; safe for concurrent
// requests.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace nalu::http {

// Lexical normalisation of a URL path: always starts with "/", runs of "/"
// collapse, "." elements go, ".." removes the element before it, and a
// trailing "/" of the input is kept (except that the bare root stays "/").
std::string cleanPath(std::string_view p);

// True when the path holds two consecutive dots anywhere ("/a..b" too).
bool HasTraversal(std::string_view path);

// Answers 400 "invalid traversal" (plain-text error form, no log line) for
// paths with "..", else replaces the request's path by cleanPath(path) and
// passes it on; the raw target is left as sent.
Handler PathCleaner(Handler next);

}  // namespace nalu::http
