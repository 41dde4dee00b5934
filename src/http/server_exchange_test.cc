// Requests as handlers see them and responses as clients see them: fields,
// strict framing, interim responses, response framing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/error_reply.h"
#include "http/server.h"
#include "http/testing/test_server.h"

namespace nalu::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using testing::EchoHandler;
using ::testing::HasSubstr;
using testing::ReadResponse;
using testing::ReadsEOF;
using testing::Response;
using testing::SendRaw;
using testing::TestServer;

// Sends raw requests and checks how the handler sees them. The echo handler answers with one
// "name=value" line per field, so a case lists just the lines it is about.
TEST(ServerTest, RequestFieldsAsSent) {
  TestServer ts(EchoHandler());
  ASSERT_TRUE(ts.Start().ok());
  struct Case {
    std::string request;
    std::vector<std::string> want;
  };
  // The first case shows which fields are decoded: the target and the query keep "%20" while the
  // path turns "/a%20b/c" into "/a b/c", and the lower-case method stays as sent. The second has a
  // full URL as target, from which only "/p/q" and "z" become path and query. The chunked one
  // joins the chunks "ab" and "c" into "abc" and, like a request without a body, reports no
  // length. The last is HTTP/1.0, which needs no Host.
  const Case cases[] = {
      {"get /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: example\r\nX-Test: v\r\nContent-Length: "
       "3\r\n\r\nabc",
       {"method=get\n", "target=/a%20b/c?x=1&y=%20\n", "path=/a b/c\n", "query=x=1&y=%20\n",
        "host=example\n", "body=abc\n", "len=3\n", "x=v\n", "remote=127.0.0.1:"}},
      {"GET http://other:8/p/q?z HTTP/1.1\r\nHost: h\r\n\r\n",
       {"method=GET\n", "target=http://other:8/p/q?z\n", "path=/p/q\n", "query=z\n", "len=none\n"}},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       {"body=abc\n", "len=none\n"}},
      {"GET /old HTTP/1.0\r\n\r\n", {"proto=HTTP/1.0\n", "path=/old\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A new connection for each case, so none depends on whether the one before was kept open.
    auto s = ts.Connect();
    SendRaw(s, c.request);
    boost::beast::flat_buffer buf;
    Response r = ReadResponse(s, buf);
    EXPECT_EQ(r.result_int(), 200);
    // The newline in a wanted piece pins the end of the value: "len=3\n" does not match a length
    // of 30. The remote address is given without one because the client's port differs from run to
    // run.
    for (const auto& w : c.want) EXPECT_THAT(r.body(), HasSubstr(w));
  }
}

// Request framing over raw sockets. Every request below carries a second
// request after its framed part: inside the body when the framing is
// valid, or where a parser that misread the framing would look for the
// next request. That hidden request must never run; a refused request
// runs no handler at all and ends the connection.
TEST(ServerTest, RequestFramingIsStrict) {
  // Handlers run on the server's threads while the test clears and reads the list, so both sides
  // take the mutex.
  std::mutex mu;
  std::vector<std::string> ran;  // "path body" of every handled request
  // The reply repeats path, body and X-Test, so one answer shows where the body was taken to end
  // and how the header value was read. The request is recorded before the reply is written: once a
  // client has read the answer, the entry is in the list.
  TestServer ts([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    {
      // The inner block releases the mutex before the co_await, so it is not held while the
      // coroutine is suspended.
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(r.path + " " + r.body);
    }
    (void)co_await w.Write(r.path + " " + r.body + " x=" + std::string(r.headers.Get("X-Test")));
  });
  ASSERT_TRUE(ts.Start().ok());

  // Complete and well formed on its own, so a server that looked for a request at this point would
  // run it and leave "/smuggled " in the list. It is 35 bytes long.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // Chunk sizes are hexadecimal: the 35 bytes become "23" here, while the Content-Length below
  // says "35".
  const std::string hidden_size = [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", hidden.size());
    return std::string(hex);
  }();
  // Leaves the header open: each case adds its own fields and the blank line that ends them.
  const std::string head = "POST /first HTTP/1.1\r\nHost: x\r\n";
  // One chunk, the last chunk and an empty trailer section. It starts with the size digits, so a
  // case can spoil the size by putting "+", "-", "0x" or a space in front.
  const std::string chunked_hidden = hidden_size + "\r\n" + hidden + "\r\n0\r\n\r\n";
  // Ends with its own line break, so a case that has it as the last field adds just one more to
  // close the header.
  const std::string cl_hidden = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string request;  // sent as is, followed by `next`
    int status;           // of the first answer
    std::string answer;   // its body
    // True for the refused requests, and for the valid HTTP/1.0 one that does not ask for
    // keep-alive.
    bool closes;          // the connection ends after the first answer
  };
  // Answer to requests whose framing or header is malformed. The two 501 cases differ: chunked
  // does come last there, so the end of the body can be found, but an earlier coding is one the
  // server does not support. With gzip alone there is no chunked at the end, and the answer is
  // 400.
  const std::string bad = "400 Bad Request\n";
  // Nothing follows "x=" unless a case sends X-Test; the folded value appends "a b", its line
  // break and indent having become one space.
  const std::string accepted = "/first " + hidden + " x=";
  // The overflowing numbers would look valid if they wrapped at 64 bits. 184467440737095516160 is
  // ten times 2^64 and would become 0, leaving the hidden request to be read as the next one. The
  // chunk size is a 1, sixteen zeros and "23", whose low 64 bits are 0x23, just the hidden
  // request's size. Strings with a NUL are built with an explicit length (13 and 15), since they
  // would otherwise end at it. The literals with \x01 and \x7f are split because the "b" after
  // them would count as a hex digit.
  const Case cases[] = {
      // Codings that do not end in chunked, or chunked more than once.
      {"coding gzip", head + "Transfer-Encoding: gzip\r\n\r\n" + hidden, 400, bad, true},
      {"coding identity", head + "Transfer-Encoding: identity\r\n\r\n" + hidden, 400, bad, true},
      {"coding xchunked", head + "Transfer-Encoding: xchunked\r\n\r\n" + hidden, 400, bad, true},
      {"coding empty", head + "Transfer-Encoding: \r\n\r\n" + hidden, 400, bad, true},
      {"chunked then identity", head + "Transfer-Encoding: chunked, identity\r\n\r\n" + hidden, 400,
       bad, true},
      {"chunked twice in a list",
       head + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked_hidden, 400, bad, true},
      {"chunked in two fields",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hidden,
       400, bad, true},
      {"chunked then identity field",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + hidden, 400,
       bad, true},
      {"chunked with a parameter", head + "Transfer-Encoding: chunked;q=1\r\n\r\n" + chunked_hidden,
       400, bad, true},
      {"chunked on HTTP/1.0",
       "POST /first HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hidden, 400, bad,
       true},
      {"unknown coding before chunked",
       head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hidden, 501,
       "unsupported transfer coding\n", true},
      {"unknown coding in an earlier field",
       head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hidden, 501,
       "unsupported transfer coding\n", true},
      // Content-Length together with Transfer-Encoding, in both orders.
      {"length then chunked",
       head + cl_hidden + "Transfer-Encoding: chunked\r\n\r\n" + chunked_hidden, 400, bad, true},
      {"chunked then length",
       head + "Transfer-Encoding: chunked\r\n" + cl_hidden + "\r\n" + chunked_hidden, 400, bad,
       true},
      {"gzip then length", head + "Transfer-Encoding: gzip\r\n" + cl_hidden + "\r\n" + hidden, 400,
       bad, true},
      // Lengths that are not one plain decimal number.
      {"differing lengths in a list", head + "Content-Length: 5, 6\r\n\r\n" + hidden, 400, bad,
       true},
      {"differing length fields", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n" + hidden,
       400, bad, true},
      {"length with plus", head + "Content-Length: +5\r\n\r\n" + hidden, 400, bad, true},
      {"length with minus", head + "Content-Length: -5\r\n\r\n" + hidden, 400, bad, true},
      {"length in hex", head + "Content-Length: 0x5\r\n\r\n" + hidden, 400, bad, true},
      {"length with inner space", head + "Content-Length: 5 5\r\n\r\n" + hidden, 400, bad, true},
      {"length empty", head + "Content-Length: \r\n\r\n" + hidden, 400, bad, true},
      {"length overflows", head + "Content-Length: 184467440737095516160\r\n\r\n" + hidden, 400,
       bad, true},
      // Chunk sizes that are not plain hexadecimal.
      {"chunk size with plus", head + "Transfer-Encoding: chunked\r\n\r\n+" + chunked_hidden, 400,
       bad, true},
      {"chunk size with minus", head + "Transfer-Encoding: chunked\r\n\r\n-" + chunked_hidden, 400,
       bad, true},
      {"chunk size with 0x", head + "Transfer-Encoding: chunked\r\n\r\n0x" + chunked_hidden, 400,
       bad, true},
      {"chunk size with leading space",
       head + "Transfer-Encoding: chunked\r\n\r\n " + chunked_hidden, 400, bad, true},
      {"chunk size with trailing space",
       head + "Transfer-Encoding: chunked\r\n\r\n" + hidden_size + " \r\n" + hidden +
           "\r\n0\r\n\r\n",
       400, bad, true},
      {"chunk size overflows",
       head + "Transfer-Encoding: chunked\r\n\r\n10000000000000000" + hidden_size + "\r\n" +
           hidden + "\r\n0\r\n\r\n",
       400, bad, true},
      {"chunk data longer than its size",
       head + "Transfer-Encoding: chunked\r\n\r\n1\r\n" + hidden + "\r\n0\r\n\r\n", 400, bad, true},
      // Oversized chunk-size lines (extension, trailer section).
      {"chunk-size line too long",
       head + "Transfer-Encoding: chunked\r\n\r\n" + hidden_size + ";" + std::string(40000, 'e') +
           "\r\n" + hidden + "\r\n0\r\n\r\n",
       400, bad, true},
      {"trailer section too long",
       head + "Transfer-Encoding: chunked\r\n\r\n" + hidden_size + "\r\n" + hidden +
           "\r\n0\r\nX: " + std::string(40000, 't') + "\r\n\r\n",
       400, bad, true},
      // Line ends other than CRLF.
      {"bare LF everywhere", "POST /first HTTP/1.1\nHost: x\n" + cl_hidden + "\n" + hidden, 400,
       bad, true},
      {"bare LF inside the header", head + "X-Test: a\nContent-Length: 0\r\n\r\n" + hidden, 400,
       bad, true},
      {"bare LF after a chunk size",
       head + "Transfer-Encoding: chunked\r\n\r\n" + hidden_size + "\n" + hidden + "\r\n0\r\n\r\n",
       400, bad, true},
      // Bytes that do not belong in field names or values.
      {"space before colon", head + "Transfer-Encoding : chunked\r\n\r\n" + chunked_hidden, 400,
       bad, true},
      {"NUL in a name", head + std::string("X-T\0st: 1\r\n\r\n", 13) + hidden, 400, bad, true},
      {"NUL in a value", head + std::string("X-Test: a\0b\r\n\r\n", 15) + hidden, 400, bad, true},
      {"control byte in a value",
       head +
           "X-Test: a\x01"
           "b\r\n\r\n" +
           hidden,
       400, bad, true},
      {"DEL in a value",
       head +
           "X-Test: a\x7f"
           "b\r\n\r\n" +
           hidden,
       400, bad, true},
      {"CR alone in a value", head + "X-Test: a\rb\r\n\r\n" + hidden, 400, bad, true},
      // Host: required once in HTTP/1.1.
      {"no Host", "POST /first HTTP/1.1\r\n" + cl_hidden + "\r\n" + hidden, 400, bad, true},
      {"two Host fields", head + "Host: y\r\n" + cl_hidden + "\r\n" + hidden, 400, bad, true},
      // Valid framings: the hidden request is body, and `next` runs after it.
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_hidden, 200, accepted,
       false},
      {"chunked in capitals", head + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunked_hidden, 200,
       accepted, false},
      {"chunked with whitespace",
       head + "Transfer-Encoding: \t Chunked \t\r\n\r\n" + chunked_hidden, 200, accepted, false},
      {"chunk extensions",
       head + "Transfer-Encoding: chunked\r\n\r\n" + hidden_size + ";a=1;b=\"q s\"\r\n" + hidden +
           "\r\n0;last\r\n\r\n",
       200, accepted, false},
      {"chunked with trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n" + hidden_size + "\r\n" + hidden +
           "\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, accepted, false},
      {"length", head + cl_hidden + "\r\n" + hidden, 200, accepted, false},
      {"same length twice", head + cl_hidden + cl_hidden + "\r\n" + hidden, 200, accepted, false},
      {"same length in a list",
       head + "Content-Length: " + std::to_string(hidden.size()) + ", " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
       200, accepted, false},
      {"folded value", head + "X-Test: a\r\n b\r\n" + cl_hidden + "\r\n" + hidden, 200,
       accepted + "a b", false},
      {"HTTP/1.0 without Host, keep-alive",
       "POST /first HTTP/1.0\r\nConnection: keep-alive\r\n" + cl_hidden + "\r\n" + hidden, 200,
       accepted, false},
      {"HTTP/1.0 without Host", "POST /first HTTP/1.0\r\n" + cl_hidden + "\r\n" + hidden, 200,
       accepted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      // The server and its handler serve all cases, so the list has to start empty for each.
      ran.clear();
    }
    auto s = ts.Connect();
    // A refused request may be answered and closed before all of it is
    // written; whatever the socket buffers took, the reply is what counts.
    boost::system::error_code write_ec;
    // `next` goes out in the same write, so it already follows the request on the connection and
    // does not wait for the first answer.
    asio::write(s, asio::buffer(c.request + next), write_ec);
    // One buffer per connection: a read can take in bytes of the following answer, and these must
    // be there for the next ReadResponse or ReadsEOF.
    boost::beast::flat_buffer buf;
    Response r = ReadResponse(s, buf);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.answer);
    // Builds the full list of expected handler runs. A refused request expects none; a valid one
    // expects "/first " with the hidden request as its body, and "/next " after it when the
    // connection stays open.
    std::vector<std::string> want;
    if (c.status == 200) want.push_back("/first " + hidden);
    if (c.closes) {
      // The client must be told of the close and also see it. End of stream straight after the
      // first answer further shows that neither `next` nor the hidden request was answered.
      EXPECT_EQ(r[bhttp::field::connection], "close");
      EXPECT_TRUE(ReadsEOF(s, buf));
    } else {
      // Two spaces, because the empty body stands between the one after the path and the one
      // before "x=". The recorded entry has only the first.
      EXPECT_EQ(ReadResponse(s, buf).body(), "/next  x=");
      want.push_back("/next ");
    }
    if (c.status != 200) {
      EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
    }
    // The end of the stream or the answer to `next` has been read by now, so the handlers expected
    // on this connection have recorded themselves. Comparing the whole list also catches a request
    // that ran twice or out of order.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ran, want);
  }
}

// A client that sends Expect: 100-continue holds its body back until it is told to go on. The body
// is sent only after the interim answer was read, so a server that waited for the body first would
// leave both sides waiting.
TEST(ServerTest, ExpectContinueGetsInterimResponse) {
  TestServer ts(EchoHandler());
  ASSERT_TRUE(ts.Start().ok());
  auto s = ts.Connect();
  SendRaw(s, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  boost::beast::flat_buffer buf;
  // A 100 response has no body, so this read ends with its header; the final answer is read
  // separately below, from the same buffer.
  Response interim = ReadResponse(s, buf);
  EXPECT_EQ(interim.result_int(), 100);
  SendRaw(s, "xyz");
  EXPECT_THAT(ReadResponse(s, buf).body(), HasSubstr("body=xyz\n"));
}

// Framing of what handlers write: length, chunking, sniffing, HEAD.
TEST(ServerTest, ResponseFraming) {
  // 102400 bytes, sent once in pieces with no declared length and once whole with one, to compare
  // the two framings of the same body.
  const std::string large(100 * 1024, 'L');
  // Each path writes its response in a different way, and the table below gives the framing
  // expected on the wire. Paths not named here fall through to the 404 reply.
  TestServer ts([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/empty") co_return;
    if (r.path == "/status-only") {
      w.WriteHeader(201);
      co_return;
    }
    if (r.path == "/large") {
      // Makes 103 writes: 102 of 1000 bytes and a last one of 400, where substr stops at the end
      // of the string.
      for (size_t i = 0; i < large.size(); i += 1000)
        (void)co_await w.Write(std::string_view(large).substr(i, 1000));
      co_return;
    }
    // The flush sends the header while the total is still unknown, so even this body of 11 bytes
    // has to go out chunked.
    if (r.path == "/flushed") {
      (void)co_await w.Write("part1,");
      (void)co_await w.Flush();
      (void)co_await w.Write("part2");
      co_return;
    }
    if (r.path == "/declared") {
      w.header().Set("Content-Length", std::to_string(large.size()));
      (void)co_await w.Write(large);
      co_return;
    }
    // No Content-Type is set, so application/zip can only come from looking at the first bytes of
    // the body.
    if (r.path == "/zip") {
      (void)co_await w.Write(std::string("PK\x03\x04rest", 8));
      co_return;
    }
    if (r.path == "/typed") {
      w.header().Set("Content-Type", "application/json");
      (void)co_await w.Write("{}");
      co_return;
    }
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      co_return;
    }
    if (r.path == "/late-header") {
      w.WriteHeader(202);
      w.header().Set("X-Late", "1");  // after the status was fixed: not sent
      (void)co_await w.Write("<html><body>x</body></html>");
      co_return;
    }
    co_await ReplyNotFound(w);
  });
  ASSERT_TRUE(ts.Start().ok());
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    // Beast gives an empty string for a field that is not there, so "" expects the header to be
    // missing, while "0" expects it to be sent with that value.
    std::string content_length;  // "" = absent
    bool chunked;
    std::string content_type;
  };
  // A short body that was not flushed gets its exact length, such as 27 for the HTML page and 19
  // for the 404 text. A 204 carries no length at all, unlike an empty 200 or 201, which say "0".
  // HEAD keeps the length 8 and the type that GET would get, but has no body. Responses with no
  // body and no type set carry no Content-Type.
  const Case cases[] = {
      {"GET", "/empty", 200, "", "0", false, ""},
      {"GET", "/status-only", 201, "", "0", false, ""},
      {"GET", "/large", 200, large, "", true, "text/plain; charset=utf-8"},
      {"GET", "/flushed", 200, "part1,part2", "", true, "text/plain; charset=utf-8"},
      {"GET", "/declared", 200, large, std::to_string(large.size()), false,
       "text/plain; charset=utf-8"},
      {"GET", "/zip", 200, std::string("PK\x03\x04rest", 8), "8", false, "application/zip"},
      {"GET", "/typed", 200, "{}", "2", false, "application/json"},
      {"GET", "/nocontent", 204, "", "", false, ""},
      {"GET", "/late-header", 202, "<html><body>x</body></html>", "27", false,
       "text/html; charset=utf-8"},
      {"HEAD", "/zip", 200, "", "8", false, "application/zip"},
      {"GET", "/missing", 404, "404 page not found\n", "19", false, "text/plain; charset=utf-8"},
  };
  // All cases share one connection, so each answer must end exactly where its framing says: a
  // surplus or missing byte would spoil the reading of the next one.
  auto s = ts.Connect();
  boost::beast::flat_buffer buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    SendRaw(s, c.method + " " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    bhttp::response_parser<bhttp::string_body> parser;
    // The answer to HEAD announces 8 bytes that never come; without skip the parser would wait for
    // them.
    parser.skip(c.method == "HEAD");
    bhttp::read(s, buf, parser);
    Response r = parser.release();
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r[bhttp::field::content_length], c.content_length);
    EXPECT_EQ(r.chunked(), c.chunked);
    EXPECT_EQ(r[bhttp::field::content_type], c.content_type);
    // Checked for every case, though only /late-header sets the field, and only after WriteHeader
    // had fixed the header.
    EXPECT_EQ(r["X-Late"], "");
  }
}

}  // namespace
}  // namespace nalu::http
