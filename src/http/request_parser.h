// Reads one HTTP/1.1 request from a connection's bytes as they arrive and
// decides where it ends, so that no byte of one request's body is ever read
// as the start of another request.
//
// The header is bounded (431 beyond the limit, and for one field whose
// name or value is over 64 KiB). The body is framed by
// Content-Length (every value the same plain decimal number), by the
// chunked coding alone, or is empty; anything else is refused before any
// byte of the body is read:
//   - Transfer-Encoding whose last coding is not "chunked", that names
//     chunked twice, gives chunked parameters, comes with Content-Length,
//     or arrives in an HTTP/1.0 request: 400;
//   - another coding before chunked (we decode none): 501;
//   - an HTTP/1.1 request without Host, or any request with two: 400;
//   - a chunk-size line or trailer section over its limit: 400;
//   - a body over the body limit: 413.
// Line ends are CRLF only; control bytes in fields are refused (400).
// After a refusal the connection must be closed: where the next request
// would begin is unknown. Not thread-safe; one parser per connection.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/field_arena.h"

namespace nalu::http {

class RequestParser {
 public:
  // The header fields live in the parser's arena.
  using Fields = boost::beast::http::basic_fields<FieldArena::Allocator<char>>;
  using Message = boost::beast::http::request<boost::beast::http::string_body, Fields>;

  // Longest unparsed chunk-size line (with extensions) or trailer section,
  // by default.
  static constexpr size_t kChunkLineLimit = 16 * 1024;

  // Why a request is refused: the status and the text of the plain-text
  // answer (without its line feed).
  struct Refusal {
    int status;
    std::string_view text;
  };

  RequestParser(size_t header_limit, uint64_t body_limit, size_t chunk_line_limit = kChunkLineLimit)
      : header_limit_(header_limit), body_limit_(body_limit), chunk_line_limit_(chunk_line_limit) {}

  // Starts the next request; the body is read into `body_storage`'s memory.
  void Start(std::string body_storage = {});
  // Drops the last request's message (header fields and all) until the
  // next Start, so that an idle connection holds none of it.
  void Clear() {
    parser_.reset();
    arena_.Reset();
  }

  // Parses from the front of `data` and returns how many bytes belong to
  // the request; the caller drops those and passes the rest again, with
  // more bytes behind it, until done() or refused(). Bytes after the end
  // of the request are never used.
  size_t Put(std::string_view data);

  // The header is complete and its framing accepted.
  bool header_done() const { return header_checked_; }
  // The whole request, body included, has been read.
  bool done() const { return header_checked_ && parser_->is_done(); }
  // Set once the request is refused; nothing more is parsed.
  const std::optional<Refusal>& refused() const { return refused_; }

  // The request read so far (header once header_done(), body once done()).
  Message& message() { return parser_->get(); }
  // The declared Content-Length, if any.
  std::optional<uint64_t> content_length() const {
    auto len = parser_->content_length();
    return len ? std::optional<uint64_t>(*len) : std::nullopt;
  }

 private:
  // Checks the header's framing rules; empty when they hold.
  std::optional<Refusal> CheckHeader() const;

  const size_t header_limit_;
  const uint64_t body_limit_;
  const size_t chunk_line_limit_;
  FieldArena arena_;  // before parser_, which frees into it
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body,
                                                   FieldArena::Allocator<char>>>
      parser_;
  bool header_checked_ = false;
  std::optional<Refusal> refused_;
};

}  // namespace nalu::http
