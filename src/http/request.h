// One HTTP request as handlers see it.
//
// `target` is the request target exactly as the client sent it (path and
// query); `path` is the percent-decoded path, which the path cleaner
// rewrites; `raw_query` is the undecoded query text. `ctx` is cancelled
// when the client goes away and carries the request's trace span. A
// request belongs to one connection coroutine; handlers may modify it
// (wrappers rewrite `path` and `ctx`) but must not share it across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "util/context.h"

namespace nalu::http {

struct Request {
  std::string method;     // as sent in the request line, case kept
  std::string target;     // raw request target
  std::string path;       // decoded path
  std::string raw_query;  // undecoded, without "?"
  std::string proto = "HTTP/1.1";
  std::string host;         // Host header
  std::string remote_addr;  // peer "ip:port"
  Headers headers;
  std::string body;
  std::optional<uint64_t> content_length;  // declared body length, if any
  Context ctx;

  // First value of query parameter `name` (decoded), "" when absent.
  std::string Query(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> QueryValues(std::string_view name) const;
  // Path and query as text: path, then "?" and the raw query when not empty.
  std::string URLText() const;
};

// Percent-decodes `s` ('+' stays '+' unless `plus_as_space`). Returns false
// on a malformed escape.
bool PercentDecode(std::string_view s, std::string& out, bool plus_as_space);

}  // namespace nalu::http
