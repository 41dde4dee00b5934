// The CORS wrapper: echoes any non-empty Origin back as allowed (with
// credentials and a frame-ancestors policy) and answers every OPTIONS
// request itself. Built once; read-only; safe for concurrent requests.
#pragma once

#include "http/handler.h"

namespace nalu::http {

// Logs each request at trace level ("got http request: <method> <url>",
// step "http"), sets Access-Control-Allow-Origin, -Allow-Credentials and
// Content-Security-Policy for a non-empty Origin, answers OPTIONS with 200
// and the fixed lists "GET, PUT, POST, DELETE, HEAD" and "Content-Type,
// Authorization", and passes every other request to `mux`.
Handler CORSOptionsMux(Handler mux);

}  // namespace nalu::http
