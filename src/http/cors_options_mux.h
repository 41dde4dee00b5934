// The CORS wrapper: answers the origins it is given (by default every
// non-empty Origin, echoed) as allowed, with credentials and a
// frame-ancestors policy, and answers every OPTIONS request itself. Built
// once; read-only; safe for concurrent requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace nalu::http {

// The origins that the CORS wrapper answers with the CORS headers.
class CORSOrigins {
 public:
  // Every non-empty origin, echoed as received.
  static CORSOrigins Any() { return CORSOrigins(true, {}); }
  // Only the origins in `listed`, compared byte for byte; none when empty.
  // "null" is never answered, even when listed.
  static CORSOrigins Only(std::vector<std::string> listed) {
    return CORSOrigins(false, std::move(listed));
  }

  // Whether the non-empty Origin header `origin` gets the CORS headers.
  bool Allows(std::string_view origin) const;
  // Whether answers differ by the origin that asks, so caches must keep
  // them apart: a list of some origins is in force.
  bool Varies() const { return !any_ && !listed_.empty(); }

 private:
  CORSOrigins(bool any, std::vector<std::string> listed) : any_(any), listed_(std::move(listed)) {}

  bool any_;
  std::vector<std::string> listed_;
};

// Logs each request at trace level ("got http request: <method> <url>",
// step "http"); for a non-empty Origin that `origins` allows, sets
// Access-Control-Allow-Origin, -Allow-Credentials and
// Content-Security-Policy (other origins get none of them, and with a list
// in force every answer carries "Vary: Origin"); answers OPTIONS with 200
// and the fixed lists "GET, PUT, POST, DELETE, HEAD" and "Content-Type,
// Authorization"; and passes every other request to `mux`, whatever its
// origin (the browser keeps a refused page from reading the answer).
Handler CORSOptionsMux(Handler mux, CORSOrigins origins = CORSOrigins::Any());

}  // namespace nalu::http
