// Guesses the media type of a response body from its first bytes, for
// replies whose handler set no Content-Type. Pure function; thread-safe.
#pragma once

#include <string_view>

namespace nalu::http {

// Looks at no more than the first 512 bytes of `data` and returns a media
// type: a known signature (HTML, XML, PDF, images, fonts, archives, ...),
// "text/plain; charset=utf-8" for text without binary bytes, else
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace nalu::http
