/*
 * Turns a handler's status, fields and body pieces into the bytes of one HTTP response. Control
 * runs from Reset to WriteHeader, which builds the first part of head_ but holds back length and
 * connection fields, then to Write, which gathers bytes in body_. Write, Flush, Abort and Finish
 * all send through SendBuffered, the one place that picks the framing, completes the head and
 * calls the sink. The flags set along the way carry over between calls, so Reset must come before
 * each new response and Finish after its last Write.
 */
#include "http/connection_writer.h"

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "http/content_sniff.h"
#include "http/http_date.h"
#include "util/ascii.h"

namespace nalu::http {

namespace {

namespace beast_http = boost::beast::http;

void AppendNumber(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 decimal digits, so to_chars cannot run out of room and its error
  // code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// WriteHeader drops a field whose name fails here, since a colon, space or line break in a name
// would change how the head is parsed.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A field value cannot end the line early: CR and LF become spaces.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// Accepts digits only, with blanks around them: " 42 " gives 42, while "", "-1", "4x" and a number
// too large for 64 bits give nullopt.
std::optional<uint64_t> ParseLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  uint64_t n = 0;
  if (v.empty()) return std::nullopt;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

bool ContainsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = util::Trim(list.substr(0, comma), " ");
    if (util::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Clearing the strings keeps their capacity for the next response. From here on close_ can only go
// from false to true.
void ConnectionWriter::Reset(bool head_request, bool http10, bool keep_alive) {
  header_.Clear();
  status_ = 0;
  bytes_written_ = 0;
  head_.clear();
  body_.clear();
  declared_length_.reset();
  has_content_type_ = false;
  has_date_ = false;
  head_request_ = head_request;
  http10_ = http10;
  close_ = !keep_alive;
  head_sent_ = false;
  chunked_ = false;
  broken_ = false;
  aborted_ = false;
}

// Depends on the status alone. HEAD is handled apart, so that its reply still gets the framing
// fields of a body.
bool ConnectionWriter::BodyAllowed() const {
  return status_ >= 200 && status_ != 204 && status_ != 304;
}

void ConnectionWriter::WriteHeader(int status) {
  // Zero means no status yet, so the first call wins and later ones change nothing.
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;

  head_ += "HTTP/1.1 ";
  AppendNumber(head_, static_cast<uint64_t>(status));
  head_ += ' ';
  auto known = beast_http::int_to_status(static_cast<unsigned>(status));
  if (known == beast_http::status::unknown) {
    // A code unknown to Beast still gets a reason text: 299 becomes "HTTP/1.1 299 status code
    // 299".
    head_ += "status code ";
    AppendNumber(head_, static_cast<uint64_t>(status));
  } else {
    auto reason = beast_http::obsolete_reason(known);
    head_.append(reason.data(), reason.size());
  }
  head_ += "\r\n";

  for (const auto& [name, value] : header_.fields()) {
    if (!ValidFieldName(name)) continue;
    if (util::EqualFold(name, "Content-Length")) {
      // Kept for SendBuffered, which writes the field at most once. The first value that parses
      // counts; if none does, the length is treated as undeclared.
      if (!declared_length_) declared_length_ = ParseLength(value);
      continue;
    }
    if (util::EqualFold(name, "Transfer-Encoding")) continue;  // framing is ours
    if (util::EqualFold(name, "Connection")) {
      if (ContainsToken(value, "close")) close_ = true;
      continue;
    }
    if (util::EqualFold(name, "Content-Type")) has_content_type_ = true;
    if (util::EqualFold(name, "Date")) has_date_ = true;
    head_ += name;
    head_ += ": ";
    AppendFieldValue(head_, value);
    head_ += "\r\n";
  }
}

boost::asio::awaitable<Status> ConnectionWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (aborted_) co_return Error("http: response has been aborted");
  if (broken_) co_return Error("http: connection has been closed");
  if (data.empty()) co_return Status();
  if (!BodyAllowed()) {
    co_return Error("http: request method or response status code does not allow body");
  }
  // A piece that would pass the limit is refused whole: with 10 declared and 8 written, 3 more
  // bytes fail and the count stays 8.
  if (declared_length_ && bytes_written_ + data.size() > *declared_length_) {
    co_return Error("http: wrote more than the declared Content-Length");
  }
  // Counts accepted bytes, buffered or sent, and for HEAD too, so Finish can use it as the
  // Content-Length.
  bytes_written_ += data.size();
  if (body_.size() + data.size() < kBufferLimit) {
    body_.append(data);
    co_return Status();
  }
  // Big enough to go out now; large pieces are sent without copying.
  co_return co_await SendBuffered(false, data);
}

boost::asio::awaitable<Status> ConnectionWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (aborted_) co_return Error("http: response has been aborted");
  if (broken_) co_return Error("http: connection has been closed");
  co_return co_await SendBuffered(false, {});
}

// Both flags are set before sending: close_ so that the head can carry it, aborted_ so that later
// calls of Write, Flush and Finish stop early.
boost::asio::awaitable<void> ConnectionWriter::Abort() {
  if (status_ == 0) WriteHeader(500);
  if (aborted_) co_return;
  aborted_ = true;
  close_ = true;  // named in the head when it has not gone out yet
  // Not the last piece: a chunked body stays without its last chunk.
  if (!broken_) (void)co_await SendBuffered(false, {});
}

boost::asio::awaitable<Status> ConnectionWriter::SendBuffered(bool last, std::string_view extra) {
  // Six is the most one call can need: head, chunk size, body_, extra, chunk end and last chunk.
  // The buffers only point at the strings and at the caller's data, which must stay unchanged
  // until Send completes.
  std::array<boost::asio::const_buffer, 6> parts;
  size_t n = 0;
  const bool body_allowed = BodyAllowed();
  const size_t pending = body_.size() + extra.size();

  if (!head_sent_) {
    if (body_allowed && !has_content_type_ && pending > 0) {
      std::string_view sniff = body_;
      std::string joined;
      // A short buffered start is joined with the new piece so that sniffing sees up to 512 bytes:
      // 100 buffered and 5000 new take 412 from the new one.
      if (body_.size() < 512 && !extra.empty()) {
        joined = body_;
        joined.append(extra.substr(0, 512 - body_.size()));
        sniff = joined;
      }
      head_ += "Content-Type: ";
      head_ += DetectContentType(sniff);
      head_ += "\r\n";
    }
    if (!has_date_) {
      head_ += "Date: ";
      head_ += CurrentHTTPDate();
      head_ += "\r\n";
    }
    if (body_allowed) {
      // The order matters: a declared length wins; otherwise, if this is the last piece, nothing
      // has been sent before and bytes_written_ is the whole body. Two writes of 100 bytes and
      // Finish give "Content-Length: 200". Only an unfinished body of unknown length needs chunks
      // or, for HTTP/1.0, the close.
      if (declared_length_) {
        head_ += "Content-Length: ";
        AppendNumber(head_, *declared_length_);
        head_ += "\r\n";
      } else if (last) {
        head_ += "Content-Length: ";
        AppendNumber(head_, bytes_written_);
        head_ += "\r\n";
      } else if (http10_) {
        close_ = true;  // the body ends with the connection
      } else {
        head_ += "Transfer-Encoding: chunked\r\n";
        chunked_ = true;
      }
    }
    // Must follow the framing choice, which may have just set close_.
    if (close_) {
      head_ += "Connection: close\r\n";
    } else if (http10_) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
    head_sent_ = true;
    parts[n++] = boost::asio::buffer(head_);
  }

  if (!head_request_ && body_allowed) {
    if (chunked_) {
      chunk_head_.clear();
      // An empty flush must write no chunk, because a chunk of size zero would end the body.
      if (pending > 0) {
        // One chunk covers both parts: 100 buffered bytes and 32700 new ones make 32800, written
        // as "8020".
        AppendHex(chunk_head_, pending);
        chunk_head_ += "\r\n";
        parts[n++] = boost::asio::buffer(chunk_head_);
        if (!body_.empty()) parts[n++] = boost::asio::buffer(body_);
        if (!extra.empty()) parts[n++] = boost::asio::buffer(extra.data(), extra.size());
        parts[n++] = boost::asio::buffer("\r\n", 2);
      }
      if (last) parts[n++] = boost::asio::buffer("0\r\n\r\n", 5);
    } else {
      if (!body_.empty()) parts[n++] = boost::asio::buffer(body_);
      if (!extra.empty()) parts[n++] = boost::asio::buffer(extra.data(), extra.size());
    }
  }

  Status result;
  if (n > 0) {
    auto ec = co_await sink_.Send(std::span<const boost::asio::const_buffer>(parts.data(), n));
    if (ec) {
      broken_ = true;
      result = Error("write: " + ec.message());
    }
  }
  // Emptied after a failed send and for HEAD as well, where the bytes were counted but not sent.
  body_.clear();
  co_return result;
}

boost::asio::awaitable<bool> ConnectionWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (aborted_) co_return false;
  if (!broken_) (void)co_await SendBuffered(true, {});
  // Read after the send, which can set either flag.
  bool reuse = !close_ && !broken_;
  // With 10 declared and 8 written, the client would take the first 2 bytes of the next response
  // as body. HEAD and statuses without a body are exempt, as no body bytes are due.
  if (declared_length_ && BodyAllowed() && !head_request_ && bytes_written_ != *declared_length_)
    reuse = false;  // the client cannot tell where this body ends
  co_return reuse;
}

size_t ConnectionWriter::ReleaseMemory() {
  constexpr size_t kKeep = 4096;
  constexpr size_t kKeptFields = 32;
  size_t released = 0;
  for (std::string* s : {&head_, &body_, &chunk_head_}) {
    if (s->capacity() > kKeep) {
      released += s->capacity();
      // The swap frees the memory, which clear() would keep. It also drops the contents, so this
      // may run only between responses.
      std::string().swap(*s);
    }
  }
  released += header_.Release(kKeptFields);
  return released;
}

}  // namespace nalu::http
