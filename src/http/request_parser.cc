#include "http/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "http/headers.h"
#include "util/ascii.h"

namespace nalu::http {

namespace {

namespace bhttp = boost::beast::http;

// "0\r\n\r\n": the fewest bytes that can end a chunked body.
constexpr size_t kShortestChunkedEnd = 5;

constexpr RequestParser::Refusal kBadRequest{400, "400 Bad Request"};
constexpr RequestParser::Refusal kUnsupportedCoding{501, "unsupported transfer coding"};
constexpr RequestParser::Refusal kFieldTooLarge{431, "431 Request Header Fields Too Large"};

RequestParser::Refusal FromParseError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return {413, "request body too large"};
  if (ec == bhttp::error::header_limit) return {431, "431 Request Header Fields Too Large"};
  return kBadRequest;
}

// Whether unparsed chunked bytes may start with the last-chunk line
// (after the line end of the chunk before it).
bool MayBeLastChunk(std::string_view rest) {
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  return rest.empty() || rest.front() == '0';
}

}  // namespace

void RequestParser::Start(std::string body_storage) {
  Clear();
  parser_.emplace(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(FieldArena::Allocator<char>(arena_)));
  body_storage.clear();
  parser_->get().body().swap(body_storage);
  parser_->header_limit(header_limit_);
  parser_->body_limit(body_limit_);
  // Stop after the header, so that its framing is checked before the body.
  parser_->eager(false);
  header_checked_ = false;
  refused_.reset();
}

size_t RequestParser::Put(std::string_view data) {
  if (!parser_ || refused_ || done()) return 0;
  size_t used = 0;
  while (used < data.size()) {
    std::string_view rest = data.substr(used);
    // A chunked body is shown to the parser through a window as wide as the
    // chunk-line limit: a chunk-size line, or the last one with its
    // trailers, that does not end within the window is refused, whether
    // its bytes arrive at once or one by one.
    const bool windowed = header_checked_ && parser_->chunked();
    if (windowed && rest.size() > chunk_line_limit_) rest = rest.substr(0, chunk_line_limit_);
    // Beast 1.81 asserts (debug builds) that a last-chunk line it has seen
    // comes back with at least 5 bytes ("0\r\n\r\n"), though it may have
    // seen it with fewer. A body cannot end in fewer, so wait for them.
    if (windowed && rest.size() < kShortestChunkedEnd && MayBeLastChunk(rest)) break;
    boost::system::error_code ec;
    size_t n = 0;
    try {
      n = parser_->put(boost::asio::buffer(rest.data(), rest.size()), ec);
    } catch (const std::length_error&) {
      // Beast's header fields hold a name or value of at most 64 KiB.
      refused_ = kFieldTooLarge;
      break;
    }
    used += n;
    if (ec == bhttp::error::need_more) {
      if (windowed && n > 0) continue;
      if (windowed && rest.size() == chunk_line_limit_) refused_ = kBadRequest;
      break;
    }
    if (ec) {
      refused_ = FromParseError(ec);
      break;
    }
    if (!header_checked_ && parser_->is_header_done()) {
      if (auto refusal = CheckHeader()) {
        refused_ = refusal;
        break;
      }
      header_checked_ = true;
      parser_->eager(true);
    }
    if (parser_->is_done() || n == 0) break;
  }
  return used;
}

std::optional<RequestParser::Refusal> RequestParser::CheckHeader() const {
  const auto& msg = parser_->get();
  int hosts = 0;
  bool has_length = false;
  bool has_coding = false;
  bool last_is_chunked = false;
  int chunked_count = 0;
  bool other_coding = false;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) {
      ++hosts;
    } else if (f.name() == bhttp::field::content_length) {
      has_length = true;
    } else if (f.name() == bhttp::field::transfer_encoding) {
      has_coding = true;
      std::string_view list(f.value().data(), f.value().size());
      for (;;) {
        size_t comma = list.find(',');
        std::string_view coding = util::Trim(list.substr(0, comma));
        if (!coding.empty()) {
          bool chunked = util::EqualFold(coding, "chunked");
          if (chunked) {
            ++chunked_count;
          } else {
            other_coding = true;
          }
          last_is_chunked = chunked;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return kBadRequest;
  if (!has_coding) return std::nullopt;
  if (msg.version() < 11 || has_length || !last_is_chunked || chunked_count != 1)
    return kBadRequest;
  if (other_coding) return kUnsupportedCoding;
  // The parser must have framed the body the same way.
  if (!parser_->chunked()) return kBadRequest;
  return std::nullopt;
}

}  // namespace nalu::http
