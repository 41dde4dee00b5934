// A two-way router on the raw request target. Built once; read-only; safe
// for concurrent requests.
#pragma once

#include <string>

#include "http/handler.h"

namespace nalu::http {

// Passes a request whose raw target (path and query as sent) equals `match`
// byte for byte to `yes`, every other to `no`.
Handler SimpleMux(std::string match, Handler yes, Handler no);

}  // namespace nalu::http
