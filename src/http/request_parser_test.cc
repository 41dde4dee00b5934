#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nalu::http {
namespace {

// What a connection would see: the length of each accepted request, then
// the status of a refusal (0 when the bytes ran out first).
struct Outcome {
  std::vector<size_t> lengths;
  int refused = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "lengths [";
  for (size_t n : o.lengths) os << " " << n;
  return os << " ] refused " << o.refused;
}

// Feeds `in` the way a connection does, `piece` bytes arriving at a time.
Outcome Feed(std::string_view in, size_t piece, size_t line_limit) {
  Outcome out;
  RequestParser parser(1024, 1024, line_limit);
  parser.Start();
  size_t start = 0, taken = 0, arrived = 0;
  for (;;) {
    taken += parser.Put(in.substr(start + taken, arrived - start - taken));
    if (parser.refused()) {
      out.refused = parser.refused()->status;
      return out;
    }
    if (parser.done()) {
      out.lengths.push_back(taken);
      start += taken;
      taken = 0;
      parser.Start();
      continue;
    }
    if (arrived == in.size()) return out;
    arrived = std::min(in.size(), arrived + piece);
  }
}

TEST(RequestParserTest, SameOutcomeWhateverTheArrival) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // Chunk-size lines within and over a limit of 32 bytes.
  const std::string line_at_limit = "5;" + std::string(28, 'e') + "\r\n";  // 32 with CRLF
  const std::string line_over = "5;" + std::string(29, 'e') + "\r\n";
  const std::string with_length = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  const std::string chunked = head + "5;a=\"b\"\r\nhello\r\n0\r\nT: 1\r\n\r\n";
  const std::string chunked_at_limit = head + line_at_limit + "hello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string in;
    Outcome want;
  };
  const Case cases[] = {
      {"length body then get", with_length + get, {{with_length.size(), get.size()}, 0}},
      {"chunked with extension and trailer, then get",
       chunked + get,
       {{chunked.size(), get.size()}, 0}},
      {"chunk-size line at the limit", chunked_at_limit, {{chunked_at_limit.size()}, 0}},
      {"chunk-size line over the limit", head + line_over + "hello\r\n0\r\n\r\n", {{}, 400}},
      {"trailer section over the limit",
       head + "0\r\nT: " + std::string(40, 't') + "\r\n\r\n",
       {{}, 400}},
      {"body not complete", head + "5\r\nhel", {{}, 0}},
      {"refused coding after a good request",
       get + "POST / HTTP/1.1\r\nHost: h\r\n"
             "Transfer-Encoding: gzip\r\n\r\n",
       {{get.size()}, 400}},
      {"body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1025\r\n\r\n",
       {{}, 413}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.in.size(), size_t{1}, size_t{5}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(Feed(c.in, piece, 32), c.want);
    }
  }
}

TEST(RequestParserTest, BodyReusesStorageAndStartsEmpty) {
  RequestParser parser(1024, 1024);
  parser.Start(std::string("stale body"));
  std::string in = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(parser.Put(in), in.size());
  ASSERT_TRUE(parser.done());
  EXPECT_EQ(parser.message().body(), "ok");
  EXPECT_EQ(parser.content_length(), 2u);
}

// Large headers are refused with 431, whether the whole block is over the
// limit or one field is longer than a field can be (64 KiB); below both, a
// large header is read.
TEST(RequestParserTest, LargeHeadersAndFieldsAre431) {
  auto with_fields = [](size_t n, size_t each) {
    std::string h = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (size_t i = 0; i < n; ++i)
      h += "X-" + std::to_string(i) + ": " + std::string(each, 'v') + "\r\n";
    return h + "\r\n";
  };
  struct Case {
    const char* name;
    std::string in;
    int status;  // 0: read
  } cases[] = {
      {"eight fields of 60 KiB", with_fields(8, 60 << 10), 0},
      {"one field of 65 KiB", with_fields(1, 65 << 10), 431},
      {"twenty fields of 60 KiB", with_fields(20, 60 << 10), 431},
  };
  for (const auto& c : cases) {
    RequestParser parser(1 << 20, 1024);
    parser.Start();
    parser.Put(c.in);
    if (c.status == 0) {
      EXPECT_TRUE(parser.done()) << c.name;
      EXPECT_FALSE(parser.refused()) << c.name;
    } else {
      ASSERT_TRUE(parser.refused()) << c.name;
      EXPECT_EQ(parser.refused()->status, c.status) << c.name;
    }
  }
}

// The fields live in the parser's arena while they fit, and on the heap
// beyond it: one parser reads requests that fit, overflow and fit again,
// and each request's fields come back as sent (no block of one field
// overlaps another, and none outlives its request).
TEST(RequestParserTest, FieldsAsSentInAndBeyondTheArena) {
  auto request = [](size_t n, size_t each) {
    std::vector<std::pair<std::string, std::string>> fields = {{"Host", "h"}};
    for (size_t i = 0; i < n; ++i)
      fields.emplace_back("X-" + std::to_string(i), std::string(each, char('a' + i % 26)));
    std::string text = "GET /" + std::string(each, 't') + " HTTP/1.1\r\n";
    for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
    return std::pair(text + "\r\n", fields);
  };
  const std::pair<size_t, size_t> shapes[] = {
      {2, 10}, {40, 30}, {3, 5}, {1, 2000}, {0, 0}, {12, 40},
  };
  RequestParser parser(1 << 20, 1024);
  for (const auto& [n, each] : shapes) {
    const auto [text, fields] = request(n, each);
    parser.Start();
    ASSERT_EQ(parser.Put(text), text.size()) << n << " fields of " << each;
    ASSERT_TRUE(parser.done()) << n << " fields of " << each;
    EXPECT_EQ(parser.message().target(), "/" + std::string(each, 't'));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : parser.message())
      got.emplace_back(std::string(f.name_string()), std::string(f.value()));
    EXPECT_EQ(got, fields) << n << " fields of " << each;
    parser.Clear();
  }
}

}  // namespace
}  // namespace nalu::http
