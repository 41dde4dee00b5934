// Fuzzes the request parser as a connection drives it: the input is one
// connection's bytes, read in pieces and parsed request after request.
// Every request that the parser accepts is checked against an independent
// reading of the raw bytes: its end is exactly where its framing (header,
// then Content-Length bytes, chunked body or nothing) says, so it never
// takes a byte past its framing and the next request starts exactly there,
// never inside a body. Requests that the framing rules refuse (codings not
// ending in chunked, Content-Length with Transfer-Encoding, an HTTP/1.1
// request without exactly one Host) never get past their header. The same input fed in one piece
// and in small pieces must give the same accepted requests.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"
#include "util/ascii.h"

namespace {

using nalu::http::RequestParser;

constexpr size_t kHeaderLimit = 2048;
constexpr uint64_t kBodyLimit = 1024;
constexpr size_t kChunkLineLimit = 64;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> SplitList(std::string_view v) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = v.find(',');
    std::string_view item = nalu::util::Trim(v.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

std::optional<uint64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The independent reading of one request at the front of `in`.
struct Framing {
  bool must_refuse = false;   // the header breaks a framing rule
  bool invalid_body = false;  // the body breaks its framing
  std::optional<size_t> end;  // where the request ends, when in reach
};

Framing Read(std::string_view in) {
  Framing f;
  size_t h = in.find("\r\n\r\n");
  if (h == std::string_view::npos) return f;
  std::string_view head = in.substr(0, h + 2);

  // Request line, then fields; a line that starts with SP or HTAB
  // continues the field before it.
  size_t eol = head.find("\r\n");
  std::string_view request_line = head.substr(0, eol);
  bool http10 = request_line.ends_with("HTTP/1.0");
  struct Field {
    std::string name;
    std::string value;
  };
  std::vector<Field> fields;
  for (size_t pos = eol + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (fields.empty()) continue;
      std::string_view more = nalu::util::Trim(line);
      if (!more.empty()) {
        if (!fields.back().value.empty()) fields.back().value += ' ';
        fields.back().value += more;
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.push_back({std::string(line.substr(0, colon)),
                      std::string(nalu::util::Trim(line.substr(colon + 1)))});
  }

  int hosts = 0;
  bool has_coding = false, has_length = false, bad_length = false;
  std::vector<std::string_view> codings;
  std::optional<uint64_t> length;
  for (const auto& fd : fields) {
    if (IEquals(fd.name, "host")) ++hosts;
    if (IEquals(fd.name, "transfer-encoding")) {
      has_coding = true;
      for (auto c : SplitList(fd.value)) codings.push_back(c);
    }
    if (IEquals(fd.name, "content-length")) {
      has_length = true;
      auto items = SplitList(fd.value);
      if (items.empty()) bad_length = true;
      for (auto item : items) {
        auto v = Decimal(item);
        if (!v || (length && *length != *v)) bad_length = true;
        if (v) length = v;
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && !http10)) f.must_refuse = true;
  if (has_coding) {
    int chunked = 0;
    for (auto c : codings) chunked += IEquals(c, "chunked") ? 1 : 0;
    // Anything but exactly "chunked" is refused (400 or 501).
    if (http10 || has_length || codings.size() != 1 || chunked != 1) f.must_refuse = true;
  }
  if (f.must_refuse) return f;
  if (bad_length) {
    f.invalid_body = true;
    return f;
  }

  size_t pos = h + 4;
  if (!has_coding) {
    uint64_t n = length.value_or(0);
    if (n <= in.size() - pos) f.end = pos + n;
    return f;
  }
  // chunk = 1*HEXDIG [ext] CRLF data CRLF; last-chunk and trailers end at
  // the first empty line.
  for (;;) {
    size_t line_end = in.find("\r\n", pos);
    if (line_end == std::string_view::npos) return f;
    uint64_t size = 0;
    size_t digits = 0;
    for (size_t i = pos; i < line_end && HexDigit(in[i]) >= 0; ++i, ++digits) {
      if (size > (UINT64_MAX >> 4)) {
        f.invalid_body = true;
        return f;
      }
      size = size * 16 + static_cast<uint64_t>(HexDigit(in[i]));
    }
    // An extension's quoted string cannot hold the line end: a quote
    // left open makes the line malformed.
    bool in_quote = false;
    for (size_t i = pos + digits; i < line_end; ++i) {
      if (in[i] == '"') in_quote = !in_quote;
      if (in[i] == '\\' && in_quote) ++i;
    }
    if (digits == 0 || in_quote) {
      f.invalid_body = true;
      return f;
    }
    if (size == 0) {
      size_t t = in.find("\r\n\r\n", line_end);
      if (t != std::string_view::npos) f.end = t + 4;
      return f;
    }
    size_t data = line_end + 2;
    if (size > in.size() - data || in.size() - data - size < 2) return f;
    if (in.substr(data + size, 2) != "\r\n") {
      f.invalid_body = true;
      return f;
    }
    pos = data + size + 2;
  }
}

// What happened to each request: its length, or that it was refused.
struct Outcome {
  std::vector<size_t> lengths;
  bool refused = false;
};

// Parses `in` as one connection's bytes, `piece` bytes arriving at a time
// (0: all at once), checking every request against Read. Read sees every
// byte of the input at once: what it finds in a prefix it finds the same
// way in the whole.
Outcome Parse(std::string_view in, size_t piece) {
  Outcome out;
  RequestParser parser(kHeaderLimit, kBodyLimit, kChunkLineLimit);
  size_t start = 0;  // where the current request begins
  size_t cur = 0;    // bytes of the current request the parser took
  size_t arrived = piece == 0 ? in.size() : 0;
  parser.Start();
  Framing f = Read(in);
  for (;;) {
    size_t used = parser.Put(in.substr(start + cur, arrived - start - cur));
    cur += used;
    if (parser.refused()) {
      out.refused = true;
      return out;
    }
    if (f.end && cur > *f.end) std::abort();  // took bytes past its framing
    if (parser.done()) {
      // Accepted: the request must end exactly where its framing says.
      if (f.must_refuse || f.invalid_body || !f.end || cur != *f.end) std::abort();
      out.lengths.push_back(cur);
      start += cur;
      cur = 0;
      parser.Start();
      f = Read(in.substr(start));
      continue;
    }
    // A header that breaks a framing rule is never accepted.
    if (parser.header_done() && f.must_refuse) std::abort();
    if (arrived == in.size()) {
      // Out of bytes while waiting: the request must not have ended yet.
      if (f.end && *f.end <= arrived - start && !f.invalid_body) std::abort();
      return out;
    }
    arrived = std::min(in.size(), arrived + piece);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Outcome whole = Parse(in, 0);
  for (size_t piece : {1, 7}) {
    Outcome split = Parse(in, piece);
    // Accepted requests are the same, whatever the pieces; a malformed one
    // may be refused early or wait for more bytes, but a request accepted
    // one way is never refused the other.
    const auto& a = split.lengths.size() < whole.lengths.size() ? split : whole;
    const auto& b = split.lengths.size() < whole.lengths.size() ? whole : split;
    if (!std::equal(a.lengths.begin(), a.lengths.end(), b.lengths.begin())) std::abort();
    if (a.lengths.size() < b.lengths.size() && a.refused) std::abort();
  }
  return 0;
}
