/*
 * Drives a real HTTP server over loopback sockets and checks what a client sees: parsing and
 * framing, time-outs, limits, shutdown and TLS. The server runs on worker threads while the test
 * thread acts as a blocking client. Handlers report back through atomics, promises or a locked
 * list, declared before the server so that they outlive it. Where replies may arrive back to back,
 * the same buffer is passed to each read, since one read can take in bytes of the next reply. The
 * TLS tests run the openssl command, which must be on the PATH.
 */
#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "http/error_reply.h"
#include "http/io_pool.h"
#include "util/file_limit.h"

namespace nalu::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Response = bhttp::response<bhttp::string_body>;

// A server on 127.0.0.1 with a free port, on an IoPool of `workers`
// contexts: the listener on the first, connections on all in turn.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}, unsigned workers = 2)
      : pool_(workers), server_(pool_, std::move(handler), WithLocalAddress(std::move(options))) {}
  ~TestServer() {
    // Skipped when the test has already shut down, because served_ gives its result only once, and
    // when Start failed, because then there is no Serve to wait for.
    if (started_ && !stopped_) (void)Shutdown(std::chrono::seconds(2));
    server_.Close();
    // The workers are stopped and joined before the members go away, so no handler runs on a
    // destroyed server.
    pool_.Stop();
    pool_.Join();
  }

  Status Start() {
    // Listening comes first, so that the port is known to Connect once Start returns. On failure
    // started_ stays false and the destructor does not try a shutdown.
    Status st = server_.Listen();
    if (!st.ok()) return st;
    // Queued on the first context before the pool's threads start; the result of Serve is kept in
    // served_ until Shutdown collects it.
    served_ = asio::co_spawn(pool_.io(0), server_.Serve(), asio::use_future);
    pool_.Start();
    started_ = true;
    return Status();
  }

  Status Shutdown(std::chrono::steady_clock::duration deadline) {
    stopped_ = true;
    // The calling thread blocks until the coroutine has finished on the first context. A call from
    // that context's own thread would therefore hold up the very work it waits for.
    auto result = asio::co_spawn(pool_.io(0), server_.Shutdown(deadline), asio::use_future).get();
    // Waits for Serve to return as well, even when the deadline has passed, so serve_result() is
    // meaningful only after this method.
    serve_result_ = served_.get();
    return result;
  }

  tcp::socket Connect() {
    // The client sockets are used with blocking calls, so client_io_ is never run; it is there
    // because a socket needs a context. A failed connect throws.
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_.port()));
    return s;
  }

  Server& server() { return server_; }
  const Status& serve_result() const { return serve_result_; }
  asio::io_context& client_io() { return client_io_; }

 private:
  static ServerOptions WithLocalAddress(ServerOptions o) {
    // Port 0 lets the system pick a free one, so tests can run side by side. A test that sets its
    // own address keeps it.
    if (o.address.empty()) o.address = "127.0.0.1:0";
    return o;
  }

  asio::io_context client_io_;
  // The server is built on the pool, so the pool has to be declared before it and is destroyed
  // after it.
  IoPool pool_;
  Server server_;
  std::future<Status> served_;
  Status serve_result_;
  bool started_ = false;
  bool stopped_ = false;
};

// Returns once all of the data is written and throws on an error. Tests that expect a write to
// fail call asio::write with an error_code instead.
void SendRaw(tcp::socket& s, std::string_view data) { asio::write(s, asio::buffer(data)); }

Response ReadResponse(tcp::socket& s, boost::beast::flat_buffer& buf) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises the parser's smaller default to 256 MiB, so that large replies are not refused on the
  // client side. Bytes read beyond the end of this reply stay in buf for the next call.
  parser.body_limit(256 << 20);
  bhttp::read(s, buf, parser);
  return parser.release();
}

// True when the server closed the connection (nothing more to read).
bool ReadsEOF(tcp::socket& s, boost::beast::flat_buffer& buf) {
  // Leftover bytes mean that the server sent something nobody has read, which is not a plain
  // close.
  if (buf.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  // A reset counts as closed too: a server that closes a socket with unread input may cause one in
  // place of an orderly end.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  // The timer runs on the coroutine's own executor, so waiting suspends this handler and leaves
  // the worker's thread free for other connections.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Answers with the request's fields, one per line.
Handler EchoHandler() {
  return [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Each field but the last ends with a newline, so a test that looks for "path=/a\n" cannot be
    // satisfied by a longer path such as /ab. A request without a declared length shows
    // "len=none".
    std::string out = "method=" + r.method + "\ntarget=" + r.target + "\npath=" + r.path +
                      "\nquery=" + r.raw_query + "\nhost=" + r.host + "\nproto=" + r.proto +
                      "\nbody=" + r.body +
                      "\nlen=" + (r.content_length ? std::to_string(*r.content_length) : "none") +
                      "\nx=" + std::string(r.headers.Get("X-Test")) + "\nremote=" + r.remote_addr;
    (void)co_await w.Write(out);
  };
}

TEST(ServerTest, PipelinedRequestsAnsweredInOrderOnOneConnection) {
  TestServer ts(EchoHandler());
  ASSERT_TRUE(ts.Start().ok());
  auto s = ts.Connect();
  // All three requests go out in one write and differ in framing: no body, a counted body and a
  // chunked one. If the server misjudged the end of a body by a single byte, the request after it
  // would not parse.
  SendRaw(s,
          "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
          "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
          "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  boost::beast::flat_buffer buf;
  for (std::string want : {"path=/a\n", "path=/b\n", "path=/c\n"}) {
    Response r = ReadResponse(s, buf);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_THAT(r.body(), HasSubstr(want));
    // The handler sets no header fields, so the date, type and length checked here were added by
    // the server.
    EXPECT_FALSE(r[bhttp::field::date].empty());
    EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r[bhttp::field::content_length], std::to_string(r.body().size()));
  }
  // The connection stays usable afterwards.
  SendRaw(s, "GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(ReadResponse(s, buf).body(), HasSubstr("path=/d\n"));
}

// Looks at how a request reaches the handler: which fields keep the bytes as sent and which are
// decoded or split.
TEST(ServerTest, RequestFieldsAsSent) {
  TestServer ts(EchoHandler());
  ASSERT_TRUE(ts.Start().ok());
  struct Case {
    std::string request;
    std::vector<std::string> want;
  };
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
    auto s = ts.Connect();
    SendRaw(s, c.request);
    boost::beast::flat_buffer buf;
    Response r = ReadResponse(s, buf);
    EXPECT_EQ(r.result_int(), 200);
    for (const auto& w : c.want) EXPECT_THAT(r.body(), HasSubstr(w));
  }
}

// Covers refusals at three stages: the header block, the request target and the body. In all of
// them the client must get a complete plain-text reply before the connection ends.
TEST(ServerTest, BadRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.max_body_bytes = 1024;
  TestServer ts(
      [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        // Stays at zero through the whole table, which shows that a refusal happens before the
        // handler is called.
        ++calls;
        (void)co_await w.Write("ok");
      },
      opts);
  ASSERT_TRUE(ts.Start().ok());
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // 1025 bytes, one more than the limit. The chunked case declares the same size in hexadecimal,
  // 0x401, so the body is over the limit by its length header in one case and by its chunk in the
  // other.
  const std::string big(1025, 'x');
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request\n"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n", 400,
       "400 Bad Request\n"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request\n"},
      {"relative target", "GET abc HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request\n"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "400 Bad Request\n"},
      {"declared length over limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1025\r\n\r\n" + big, 413,
       "request body too large\n"},
      {"chunked body over limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n" + big +
           "\r\n0\r\n\r\n",
       413, "request body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ts.Connect();
    SendRaw(s, c.request);
    boost::beast::flat_buffer buf;
    Response r = ReadResponse(s, buf);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r[bhttp::field::connection], "close");
    // Nothing may follow the refusal: ReadsEOF also fails if stray bytes are left in the buffer.
    EXPECT_TRUE(ReadsEOF(s, buf));
  }
  EXPECT_EQ(calls.load(), 0);

  // A body exactly at the limit is accepted.
  auto s = ts.Connect();
  // Dropping one character leaves 1024 bytes, so the limit is inclusive.
  SendRaw(s, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1024\r\n\r\n" + big.substr(1));
  boost::beast::flat_buffer buf;
  EXPECT_EQ(ReadResponse(s, buf).result_int(), 200);
}

// Request framing over raw sockets. Every request below carries a second
// request after its framed part: inside the body when the framing is
// valid, or where a parser that misread the framing would look for the
// next request. That hidden request must never run; a refused request
// runs no handler at all and ends the connection.
TEST(ServerTest, RequestFramingIsStrict) {
  // The handler appends on worker threads while the test thread clears and compares the list, so
  // both sides take this lock.
  std::mutex mu;
  std::vector<std::string> ran;  // "path body" of every handled request
  TestServer ts([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    {
      // The inner block releases the lock before the co_await below, so it is not held while the
      // coroutine is suspended.
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(r.path + " " + r.body);
    }
    (void)co_await w.Write(r.path + " " + r.body + " x=" + std::string(r.headers.Get("X-Test")));
  });
  ASSERT_TRUE(ts.Start().ok());

  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string hidden_size = [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", hidden.size());
    return std::string(hex);
  }();
  const std::string head = "POST /first HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked_hidden = hidden_size + "\r\n" + hidden + "\r\n0\r\n\r\n";
  const std::string cl_hidden = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string request;  // sent as is, followed by `next`
    int status;           // of the first answer
    std::string answer;   // its body
    bool closes;          // the connection ends after the first answer
  };
  // Malformed or ambiguous framing gets this answer. The 501 cases differ in that their codings
  // are well formed and end in chunked, but name one before it that the server does not support.
  const std::string bad = "400 Bad Request\n";
  // The handler echoes the path, the body and X-Test. That field is absent in most of the valid
  // cases, so the answer ends in "x="; the folded value adds "a b" to it.
  const std::string accepted = "/first " + hidden + " x=";
  // Some values are picked so that a wrapped number would look valid: the overflowing length is
  // ten times 2^64 and wraps to 0, and the overflowing chunk size wraps to hexadecimal 23, the
  // true size. The strings with a NUL are built with explicit lengths, 13 and 15, since they would
  // otherwise end at the NUL. The control-byte literals are split because a hexadecimal escape
  // would take in the following b.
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
      // Emptied for each case, so the comparison at the end of the loop sees this case's requests
      // and no earlier ones.
      ran.clear();
    }
    auto s = ts.Connect();
    // A refused request may be answered and closed before all of it is
    // written; whatever the socket buffers took, the reply is what counts.
    boost::system::error_code write_ec;
    // The error is deliberately not checked, since a refusal can cut the write short.
    asio::write(s, asio::buffer(c.request + next), write_ec);
    boost::beast::flat_buffer buf;
    Response r = ReadResponse(s, buf);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.answer);
    std::vector<std::string> want;
    // In a valid case the hidden request must arrive as the body of /first, byte for byte.
    if (c.status == 200) want.push_back("/first " + hidden);
    if (c.closes) {
      EXPECT_EQ(r[bhttp::field::connection], "close");
      // The following request was sent too, but must go unanswered once the connection is closing.
      EXPECT_TRUE(ReadsEOF(s, buf));
    } else {
      // The body of /next is empty, which leaves two spaces between the path and "x=".
      EXPECT_EQ(ReadResponse(s, buf).body(), "/next  x=");
      want.push_back("/next ");
    }
    if (c.status != 200) {
      EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
    }
    std::lock_guard<std::mutex> lock(mu);
    // Compares the whole list, so an extra run of the hidden request fails the test even if its
    // reply went unnoticed. The handler records a request before it answers, so after the replies
    // have been read the list is complete.
    EXPECT_EQ(ran, want);
  }
}

// The client holds back its body until the interim answer arrives. A server that waited for the
// body before sending the 100 would leave both sides waiting.
TEST(ServerTest, ExpectContinueGetsInterimResponse) {
  TestServer ts(EchoHandler());
  ASSERT_TRUE(ts.Start().ok());
  auto s = ts.Connect();
  SendRaw(s, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  boost::beast::flat_buffer buf;
  // A 100 response has no body, so the read is done at the end of its header, and the final reply
  // is read separately below.
  Response interim = ReadResponse(s, buf);
  EXPECT_EQ(interim.result_int(), 100);
  SendRaw(s, "xyz");
  EXPECT_THAT(ReadResponse(s, buf).body(), HasSubstr("body=xyz\n"));
}

// Framing of what handlers write: length, chunking, sniffing, HEAD.
TEST(ServerTest, ResponseFraming) {
  // 100 KiB, used both in small pieces without a length and in one write with a declared length,
  // to show that the length header and not the size decides against chunking.
  const std::string large(100 * 1024, 'L');
  TestServer ts([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Returning without a write still has to give a complete reply: status 200 with a length of 0.
    if (r.path == "/empty") co_return;
    if (r.path == "/status-only") {
      w.WriteHeader(201);
      co_return;
    }
    if (r.path == "/large") {
      // Makes 103 writes, the last one of 400 bytes: substr shortens the piece at the end of the
      // string.
      for (size_t i = 0; i < large.size(); i += 1000)
        (void)co_await w.Write(std::string_view(large).substr(i, 1000));
      co_return;
    }
    // The flush sends the first part before the total length can be known, so even this short
    // reply has to be chunked.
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
    // No type is set here. The body starts with the ZIP signature, so application/zip has to come
    // from looking at the content. The length is given explicitly to fix the string at 8 bytes.
    if (r.path == "/zip") {
      (void)co_await w.Write(std::string("PK\x03\x04rest", 8));
      co_return;
    }
    if (r.path == "/typed") {
      // A type set by the handler must be kept and not replaced by one derived from the body.
      w.header().Set("Content-Type", "application/json");
      (void)co_await w.Write("{}");
      co_return;
    }
    if (r.path == "/nocontent") {
      // A 204 has no body by definition, so unlike the empty 200 it must carry no Content-Length
      // either.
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
    std::string content_length;  // "" = absent
    bool chunked;
    std::string content_type;
  };
  // Short replies get a length, such as 27 for the HTML page and 19 for the not-found text, while
  // the unflushed large one without a length is chunked. HEAD on /zip must report the same length
  // and type as GET.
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
  // All cases share this connection, so a reply with wrong framing also upsets the case after it.
  auto s = ts.Connect();
  boost::beast::flat_buffer buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    SendRaw(s, c.method + " " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    bhttp::response_parser<bhttp::string_body> parser;
    // A reply to HEAD announces a length but sends no body. Without skip the parser would wait for
    // 8 bytes that do not come.
    parser.skip(c.method == "HEAD");
    bhttp::read(s, buf, parser);
    Response r = parser.release();
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    // An absent field reads as an empty string, which is how the table expresses "no
    // Content-Length".
    EXPECT_EQ(r[bhttp::field::content_length], c.content_length);
    EXPECT_EQ(r.chunked(), c.chunked);
    EXPECT_EQ(r[bhttp::field::content_type], c.content_type);
    EXPECT_EQ(r["X-Late"], "");
  }
}

TEST(ServerTest, RequestSentWhileHandlerRunsKeepsConnectionOpen) {
  std::atomic<bool> started{false};
  TestServer ts([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/slow") {
      // Tells the test thread that the first request is already in its handler, so the second one
      // is sent during the 100 ms wait and not ahead of it.
      started = true;
      co_await Sleep(std::chrono::milliseconds(100));
    }
    (void)co_await w.Write(r.path);
  });
  ASSERT_TRUE(ts.Start().ok());
  auto s = ts.Connect();
  boost::beast::flat_buffer buf;
  SendRaw(s, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Arrives while the slow handler waits: the read that watches for the
  // client going away takes it in.
  SendRaw(s, "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadResponse(s, buf).body(), "/slow");
  // Both replies are read with one buffer, in request order; the early arrival of /second must
  // neither lose it nor be taken for a lost client.
  EXPECT_EQ(ReadResponse(s, buf).body(), "/second");
  // The connection is still good for more.
  SendRaw(s, "GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadResponse(s, buf).body(), "/third");
}

TEST(ServerTest, ClientGoneCancelsRequestContext) {
  // Carries the verdict from the worker thread to the test thread. It can be set once, so this
  // handler must serve a single request.
  std::promise<bool> cancelled;
  TestServer ts([&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    // A cap of a minute for noticing that the client left; it ends at once.
    for (int i = 0; i < 6000 && !r.ctx.Done(); ++i) co_await Sleep(std::chrono::milliseconds(10));
    // Reports the state of the context and not just that the loop ended, so running into the cap
    // yields false.
    cancelled.set_value(r.ctx.Done());
  });
  ASSERT_TRUE(ts.Start().ok());
  {
    // The socket lives in this inner block, and leaving it closes the connection while the handler
    // is still looping.
    auto s = ts.Connect();
    SendRaw(s, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // Gives the request time to reach the handler, so that the close happens during the request
    // and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Blocks until the handler has ended, so the promise is not destroyed while the handler still
  // needs it.
  EXPECT_TRUE(cancelled.get_future().get());
}

// Sets up both states that a shutdown has to tell apart: a connection waiting for its next
// request, which may be closed at once, and one in the middle of a request, which must be allowed
// to finish.
TEST(ServerTest, ShutdownWaitsForActiveRequestAndClosesIdleOnes) {
  std::atomic<bool> started{false}, finished{false};
  TestServer ts([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/slow") {
      started = true;
      co_await Sleep(std::chrono::milliseconds(300));
      finished = true;
    }
    (void)co_await w.Write("done");
  });
  ASSERT_TRUE(ts.Start().ok());

  auto idle = ts.Connect();
  boost::beast::flat_buffer idle_buf;
  SendRaw(idle, "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  // Once this reply is read, the connection has nothing left to do but wait.
  EXPECT_EQ(ReadResponse(idle, idle_buf).body(), "done");

  auto busy = ts.Connect();
  SendRaw(busy, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Status st = ts.Shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(st.ok()) << st.error().message();
  // The flag is set at the end of the handler's 300 ms wait, so it would still be false if
  // Shutdown had not waited.
  EXPECT_TRUE(finished) << "shutdown returned before the active request ended";
  // Filled in by ts.Shutdown from the result of Serve, so it cannot be checked earlier.
  EXPECT_TRUE(ts.serve_result().ok());

  boost::beast::flat_buffer buf;
  // The data outlives the server's end of the connection: it is waiting in the client's socket,
  // followed by the end of the stream.
  Response r = ReadResponse(busy, buf);
  EXPECT_EQ(r.body(), "done");
  EXPECT_TRUE(ReadsEOF(busy, buf));
  EXPECT_TRUE(ReadsEOF(idle, idle_buf));
  // No new connections are accepted.
  tcp::socket late(ts.client_io());
  boost::system::error_code ec;
  // The port is still known after the shutdown although nothing listens on it, so the connect has
  // to fail.
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ts.server().port()), ec);
  EXPECT_TRUE(ec);
}

// The handler runs until it is released, so 100 ms cannot be enough and Shutdown has to give up
// with a time-out error.
TEST(ServerTest, ShutdownReportsDeadline) {
  std::atomic<bool> started{false}, release{false};
  TestServer ts([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    started = true;
    // Runs until the test has seen the deadline pass (a minute at most).
    for (int i = 0; i < 6000 && !release; ++i) co_await Sleep(std::chrono::milliseconds(10));
    (void)co_await w.Write("late");
  });
  ASSERT_TRUE(ts.Start().ok());
  auto s = ts.Connect();
  SendRaw(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Status st = ts.Shutdown(std::chrono::milliseconds(100));
  // Has to come after Shutdown, or the handler could end in time. It also precedes the ASSERT
  // below, which would leave the test and keep the handler looping for up to a minute.
  release = true;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimedOut));
}

// Answers with a number naming the thread that ran the handler.
asio::awaitable<void> ThreadHandler(ResponseWriter& w, Request& r) {
  // Sleeping first means that the thread reported for /slow is the one that resumed the coroutine,
  // not the one that started it.
  if (r.path == "/slow") co_await Sleep(std::chrono::milliseconds(300));
  (void)co_await w.Write(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
}

// Uses the handler's thread number to see from outside which context serves a connection: first
// for the spread over contexts, then for staying on one.
TEST(ServerTest, WorkerContextsEachKeepTheirConnections) {
  TestServer ps(ThreadHandler, {}, 3);
  ASSERT_TRUE(ps.Start().ok());
  constexpr int kConns = 6;
  std::vector<tcp::socket> socks;
  std::vector<boost::beast::flat_buffer> bufs(kConns);
  std::vector<std::string> first(kConns);
  for (int i = 0; i < kConns; ++i) {
    socks.push_back(ps.Connect());
    SendRaw(socks[i], "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waiting for each answer before connecting again fixes the order in which the server meets
    // the connections.
    Response r = ReadResponse(socks[i], bufs[i]);
    ASSERT_EQ(r.result_int(), 200);
    first[i] = r.body();
  }
  // Round-robin over three contexts, one thread each.
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(first[i], first[i % 3]) << i;
    // With i = 5, the reply must match connection 2 and differ from connection 0, the next one in
    // the round.
    EXPECT_NE(first[i], first[(i + 1) % 3]) << i;
  }
  // Later requests on a connection run on the thread of its first one.
  for (int round = 0; round < 2; ++round) {
    // Sends to all six before reading, so two connections on the same context compete for its
    // thread and must still both stay there.
    for (int i = 0; i < kConns; ++i) SendRaw(socks[i], "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < kConns; ++i) EXPECT_EQ(ReadResponse(socks[i], bufs[i]).body(), first[i]);
  }
}

// Same promise as with a single busy connection, but here the connections are spread over three
// threads, so the shutdown has to close and wait on contexts other than the one it runs on.
TEST(ServerTest, ShutdownAcrossWorkerContextsWaitsForActiveRequest) {
  std::atomic<bool> started{false}, finished{false};
  TestServer ps(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path == "/slow") started = true;
        co_await ThreadHandler(w, r);
        // Reached only after ThreadHandler's write has returned, so the flag covers the reply and
        // not just the wait.
        if (r.path == "/slow") finished = true;
      },
      {}, 3);
  ASSERT_TRUE(ps.Start().ok());
  // The first connection lands on the listener's context, the second and
  // third on the other two.
  auto idle0 = ps.Connect();
  boost::beast::flat_buffer buf0;
  SendRaw(idle0, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(ReadResponse(idle0, buf0).result_int(), 200);
  auto busy = ps.Connect();
  // The busy request's answer is not read until after the shutdown, which leaves its handler
  // active meanwhile.
  SendRaw(busy, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  auto idle2 = ps.Connect();
  boost::beast::flat_buffer buf2;
  SendRaw(idle2, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(ReadResponse(idle2, buf2).result_int(), 200);
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Status st = ps.Shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(finished) << "shutdown returned before the active request ended";
  EXPECT_TRUE(ps.serve_result().ok());

  boost::beast::flat_buffer buf;
  Response r = ReadResponse(busy, buf);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(ReadsEOF(busy, buf));
  EXPECT_TRUE(ReadsEOF(idle0, buf0));
  EXPECT_TRUE(ReadsEOF(idle2, buf2));
}

TEST(ServerTest, ListenErrors) {
  TestServer first(EchoHandler());
  ASSERT_TRUE(first.Start().ok());
  // Taken from a running server that stays alive to the end of the test, so the address is
  // certainly in use.
  const std::string taken = "127.0.0.1:" + std::to_string(first.server().port());

  struct Case {
    ServerOptions options;
    std::string want;
  };
  const Case cases[] = {
      {{taken, "", ""}, "listen tcp " + taken + ": bind: address already in use"},
      {{"127.0.0.1", "", ""}, "listen tcp: address 127.0.0.1: missing port in address"},
      {{"127.0.0.1:0", "/nonexistent/cert.pem", "/nonexistent/key.pem"},
       "open /nonexistent/cert.pem: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh pool and server, so an earlier failure leaves nothing behind. No
    // thread is started, as Listen reports directly to its caller.
    IoPool pool(1);
    Server server(pool, EchoHandler(), c.options);
    Status listen = server.Listen();
    ASSERT_FALSE(listen.ok());
    EXPECT_EQ(listen.error().message(), c.want);
  }
}

// Waits up to `limit` for the server to close `s` (end of stream or reset);
// false when the connection is still open then. Nothing is expected to
// arrive on `s` meanwhile.
bool ClosedWithin(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // Zero means that the time ran out and a negative value that poll failed; both count as not
  // closed.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // A socket becomes readable on data as well as on a close, and recv tells them apart: 0 is the
  // end of the stream, while 1 means that a byte came in, which counts as still open and is
  // consumed.
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

const std::string kGet = "GET /p HTTP/1.1\r\nHost: h\r\n\r\n";

// Sends one byte of a never-ending header block to each socket every
// `period` until stopped; a write that fails drops that socket.
class SlowHeaderSender {
 public:
  // Keeps a reference to the vector and uses its sockets from another thread, so the vector must
  // outlive this object and must not be resized meanwhile.
  SlowHeaderSender(std::vector<tcp::socket>& socks, std::chrono::milliseconds period)
      : thread_([this, &socks, period] {
          std::vector<bool> gone(socks.size());
          // The request line and Host are complete, but the X-Slow value has no line end, so the
          // added bytes keep the header block unfinished.
          for (auto& s : socks) SendRaw(s, "GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: ");
          // Held while writing and given up only inside wait_for, so the destructor can set stop_
          // only between rounds.
          std::unique_lock lock(mu_);
          while (!stop_) {
            for (size_t i = 0; i < socks.size(); ++i) {
              boost::system::error_code ec;
              if (!gone[i]) asio::write(socks[i], asio::buffer("a", 1), ec);
              // Remembers the failure, so later rounds pass over a socket that the server has
              // closed and go on with the rest.
              if (ec) gone[i] = true;
            }
            ++rounds_;
            // Sleeps for one period but wakes at once when stop_ is set, so the destructor does
            // not have to sit out the period.
            stopped_.wait_for(lock, period, [this] { return stop_; });
          }
        }) {}
  ~SlowHeaderSender() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_one();
    // After the join the thread no longer touches the sockets, and the members it uses can be
    // destroyed.
    thread_.join();
  }
  int rounds() const { return rounds_; }

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<int> rounds_{0};
  // Declared last because the thread starts in the constructor and uses the mutex, the flag and
  // the counter right away.
  std::thread thread_;
};

TEST(ServerTest, IdleAndSlowClientsDoNotHoldUpOthers) {
  constexpr int kIdle = 1000;
  constexpr int kSlow = 200;
  // Both ends of every connection live in this process.
  auto files = RaiseOpenFileLimit();
  ASSERT_TRUE(files.ok()) << files.error().message();
  // Two descriptors per connection make 2 × 1200 = 2400, plus 200 for everything else. Below 2600
  // the test is skipped, since running out of files would say nothing about the server.
  if (*files < 2 * (kIdle + kSlow) + 200) GTEST_SKIP() << "open file limit " << *files;

  TestServer ts(EchoHandler());  // no time-outs: nobody is closed
  ASSERT_TRUE(ts.Start().ok());
  std::vector<tcp::socket> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(ts.Connect());
  // Half of them have been served once and now keep the connection alive.
  boost::beast::flat_buffer idle_buf;
  for (int i = 0; i < kIdle; i += 2) {
    SendRaw(idle[i], kGet);
    // One buffer serves all of these connections, because each gets a single reply that is read to
    // its end before the next.
    ASSERT_EQ(ReadResponse(idle[i], idle_buf).result_int(), 200);
  }
  std::vector<tcp::socket> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(ts.Connect());
  // Declared after the sockets, so it is destroyed first and its thread has ended before they
  // close. Waiting for two rounds makes sure that every slow client has begun a header before the
  // ordinary request is sent.
  SlowHeaderSender sender(slow, std::chrono::seconds(1));
  while (sender.rounds() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto s = ts.Connect();
  SendRaw(s, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  boost::beast::flat_buffer buf;
  // This reply has to arrive while 1200 other connections are open on two worker contexts, so none
  // of them may hold a thread while it waits.
  Response r = ReadResponse(s, buf);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_THAT(r.body(), HasSubstr("path=/other\n"));
  // Without time-outs the idle connections are still there to be used.
  for (int i : {0, 1, kIdle - 1}) {
    // Index 0 belongs to the half that was served before, while 1 and 999 are odd and now send
    // their first request.
    boost::beast::flat_buffer b;
    SendRaw(idle[i], kGet);
    EXPECT_EQ(ReadResponse(idle[i], b).result_int(), 200) << i;
  }
  // The idle clients, the slow ones and the one just served make 1201; a connection that was
  // quietly dropped would lower the count.
  EXPECT_GE(ts.server().connection_count(), static_cast<size_t>(kIdle + kSlow + 1));
}

TEST(ServerTest, HeaderTimeoutClosesSlowHeadersOnly) {
  // The time-out leaves a second for the test thread between connecting
  // and sending; the checks that nothing is cut off wait twice as long.
  ServerOptions opts;
  // Only this time-out is set, so a close in this test cannot come from an idle or a send limit.
  opts.header_timeout = std::chrono::seconds(1);
  TestServer ts(EchoHandler(), opts);
  ASSERT_TRUE(ts.Start().ok());

  // A header sent a byte at a time is cut off although bytes keep coming.
  std::vector<tcp::socket> slow;
  slow.push_back(ts.Connect());
  {
    SlowHeaderSender sender(slow, std::chrono::milliseconds(50));
    // Checked while the sender is still running, so the server sees a new byte every 50 ms. The
    // close shows that the limit applies to the whole header and does not start again with each
    // byte.
    EXPECT_TRUE(ClosedWithin(slow[0], std::chrono::seconds(30)));
  }
  // A client that connects and sends nothing: the first request's clock
  // runs from the accept.
  auto silent = ts.Connect();
  EXPECT_TRUE(ClosedWithin(silent, std::chrono::seconds(30)));

  // A served connection may then wait longer than the header time-out for
  // its next request, and a body may take longer too.
  auto s = ts.Connect();
  boost::beast::flat_buffer buf;
  SendRaw(s, kGet);
  EXPECT_EQ(ReadResponse(s, buf).result_int(), 200);
  // Two seconds is twice the time-out, so a header clock that started with the end of the last
  // reply would have closed the connection by now.
  EXPECT_FALSE(ClosedWithin(s, std::chrono::seconds(2)));
  // The header is complete but just 2 of the 4 body bytes are sent, so the pause that follows
  // falls into the body.
  SendRaw(s, "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  SendRaw(s, "cd");
  Response r = ReadResponse(s, buf);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_THAT(r.body(), HasSubstr("body=abcd\n"));
}

TEST(ServerTest, IdleTimeoutClosesIdleConnectionsOnly) {
  // As above: a second's room for the test thread, twice that for the
  // checks that nothing is cut off.
  ServerOptions opts;
  opts.idle_timeout = std::chrono::seconds(1);
  TestServer ts(
      [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        // Twice the idle time-out, so a clock that kept running during a request would cut this
        // handler off.
        if (r.path == "/slow") co_await Sleep(std::chrono::seconds(2));
        (void)co_await w.Write(r.path);
      },
      opts);
  ASSERT_TRUE(ts.Start().ok());

  // Served, then idle: closed.
  auto kept = ts.Connect();
  boost::beast::flat_buffer buf;
  SendRaw(kept, kGet);
  EXPECT_EQ(ReadResponse(kept, buf).body(), "/p");
  // The 30 s are an upper bound for a loaded machine. The wait ends as soon as the close arrives.
  EXPECT_TRUE(ClosedWithin(kept, std::chrono::seconds(30)));
  // Never sent anything: closed.
  auto silent = ts.Connect();
  EXPECT_TRUE(ClosedWithin(silent, std::chrono::seconds(30)));
  // A handler that runs longer than the idle time-out is not cut off, nor is
  // a header that takes longer once begun.
  auto busy = ts.Connect();
  boost::beast::flat_buffer busy_buf;
  // A first line without the end of the header makes the request begun but not complete. The pause
  // below then tests that waiting for the rest does not count as idle time.
  SendRaw(busy, "GET /slow HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  SendRaw(busy, "Host: h\r\n\r\n");
  EXPECT_EQ(ReadResponse(busy, busy_buf).body(), "/slow");
}

// A client that takes no byte of a reply for the send time-out loses its
// connection, and the handler's write fails; one that reads slowly but
// steadily gets the whole reply, although it takes longer than that.
TEST(ServerTest, SendTimeoutEndsRepliesThatMakeNoProgress) {
  constexpr size_t kBlock = 64 * 1024;
  // 4 MiB, which the handler sends as 64 blocks of 64 KiB.
  constexpr size_t kSlowReply = 4 << 20;
  ServerOptions opts;
  // Long enough that the slow reader below (a block every 20 ms) never
  // trips it, whatever the load on the test thread.
  opts.send_timeout = std::chrono::seconds(3);
  std::promise<std::string> stalled_result;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        const std::string block(kBlock, 'x');
        if (r.path == "/slow") {
          for (size_t sent = 0; sent < kSlowReply; sent += kBlock) {
            // A failed write ends the reply early, and the client's size check at the end of the
            // test would then notice the missing part.
            if (!(co_await w.Write(block)).ok()) co_return;
          }
          co_return;
        }
        // Endless: only a failed write ends it.
        for (;;) {
          // The first writes succeed because the socket buffers take them. Once those are full and
          // the client reads nothing, a write stays stuck until the send time-out makes it fail.
          Status st = co_await w.Write(block);
          if (!st.ok()) {
            // Set just before the handler returns, so the promise is fulfilled once for the one
            // request to this path.
            stalled_result.set_value(st.error().message());
            co_return;
          }
        }
      },
      opts);
  ASSERT_TRUE(ts.Start().ok());

  auto stalled = ts.Connect();
  SendRaw(stalled, "GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
  auto result = stalled_result.get_future();
  // Bounded, so a server that let the write hang would fail the test here and not block it. The
  // client has read nothing so far.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_THAT(result.get(), HasSubstr("timed out"));
  // Whatever was buffered comes through, then the connection ends.
  boost::system::error_code ec;
  std::vector<char> sink(1 << 16);
  while (!ec) stalled.read_some(asio::buffer(sink), ec);
  // Either ending will do, as the server may still have had unsent data when it gave up.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  auto slow = ts.Connect();
  SendRaw(slow, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // One byte more than the expected size, so the full reply passes and a much longer one is
  // refused by the parser.
  parser.body_limit(kSlowReply + 1);
  // Lets one put work through the header and on into the body; otherwise parsing would pause after
  // each of them.
  parser.eager(true);
  while (!parser.is_done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Reads at most 32 KiB after each pause, so the server's writes are held back by this client
    // but keep making progress.
    auto b = buf.prepare(32 * 1024);
    size_t n = slow.read_some(b, ec);
    ASSERT_FALSE(ec) << ec.message();
    buf.commit(n);
    size_t used = parser.put(buf.data(), ec);
    // The parser reports in this way that the input ended before the message did. It is no
    // failure, so it is cleared before the check.
    if (ec == bhttp::error::need_more) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    // The parser may use less than it was given; the rest stays in the buffer and is offered again
    // with the next bytes.
    buf.consume(used);
  }
  EXPECT_EQ(parser.get().body().size(), kSlowReply);
}

// With a connection cap, one connection more is answered 503 with the
// reason and closed; once a connection ends, the next one is served.
TEST(ServerTest, MaxConnectionsRefusesTheNextOneWith503) {
  ServerOptions opts;
  opts.max_connections = 2;
  TestServer ts(EchoHandler(), opts);
  ASSERT_TRUE(ts.Start().ok());
  boost::beast::flat_buffer buf_a, buf_b, buf_c;
  auto a = ts.Connect();
  auto b = ts.Connect();
  SendRaw(a, kGet);
  SendRaw(b, kGet);
  // Reading both answers before the third client connects makes sure that the two places are
  // taken, whatever the order in which the workers run.
  EXPECT_EQ(ReadResponse(a, buf_a).result_int(), 200);
  EXPECT_EQ(ReadResponse(b, buf_b).result_int(), 200);

  auto c = ts.Connect();
  SendRaw(c, kGet);
  Response refused = ReadResponse(c, buf_c);
  EXPECT_EQ(refused.result_int(), 503);
  // Compared with the server's own constant, so changing the delay does not break the test.
  EXPECT_EQ(refused[bhttp::field::retry_after], std::to_string(kRetryAfterSeconds));
  EXPECT_EQ(refused.body(), "too many connections: this server serves at most 2 at once\n");
  EXPECT_TRUE(ReadsEOF(c, buf_c));

  a.close();
  // Polls because the server notices the closed socket at a later moment. The cap is 12000 × 5 ms,
  // one minute.
  for (int i = 0; i < 12000 && ts.server().connection_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Just b remains, so the refused client does not hold a place either. Without this, d could be
  // refused and the failure would look like a different one.
  ASSERT_EQ(ts.server().connection_count(), 1u);
  auto d = ts.Connect();
  boost::beast::flat_buffer buf_d;
  SendRaw(d, kGet);
  EXPECT_EQ(ReadResponse(d, buf_d).result_int(), 200);
}

// Runs a shell command; returns its standard output and error, and its exit
// status in `rc`.
std::string Shell(const std::string& cmd, int* rc) {
  // Output is collected up to its end before the exit status is fetched, so a command that prints
  // a lot cannot get stuck on a full pipe.
  std::string out;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *rc = -1;
    return out;
  }
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  // This is a wait status, not an exit code, so it has to be unpacked. A command that a signal
  // ended has no exit code and gives -1, as does a failed popen.
  int status = ::pclose(p);
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart, and the number after it
    // separates the tests within one program.
    dir_ = std::filesystem::temp_directory_path() /
           ("nalu-tls-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir_);
    // The key is RSA because the TLS 1.2 suites that the cipher test expects to work are ECDHE-RSA
    // ones, which need an RSA certificate.
    MakePair("rsa:2048", "localhost", cert(), key());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A self-signed certificate for `cn` and its key, of the `openssl req
  // -newkey` kind `kind`.
  void MakePair(const std::string& kind, const std::string& cn, const std::string& cert_path,
                const std::string& key_path) {
    int rc = 0;
    // With -nodes the key is written unencrypted, so the server can load it without a passphrase.
    // The text in `kind` goes into the command as it stands and may bring further options with it.
    std::string out =
        Shell("openssl req -x509 -newkey " + kind + " -nodes -days 1 -subj /CN=" + cn +
                  " -keyout " + key_path + " -out " + cert_path,
              &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  ServerOptions TLSOptions() const {
    ServerOptions opts;
    opts.tls_cert = cert();
    opts.tls_key = key();
    return opts;
  }

  std::filesystem::path dir_;
};

// A TLS client connection that does not verify the server.
class TLSClient {
 public:
  explicit TLSClient(TestServer& ts) : ctx_(asio::ssl::context::tls_client) {
    // Has to be set before the stream is created, as a TLS session takes its settings from the
    // context at that moment. This is why stream_ is an optional filled in afterwards. The
    // certificates are self-signed and would fail verification.
    ctx_.set_verify_mode(asio::ssl::verify_none);
    stream_.emplace(ts.Connect(), ctx_);
    stream_->handshake(asio::ssl::stream_base::client);
  }

  // The common name of the certificate the server presented.
  std::string PeerName() {
    // This call hands out a reference of its own, which X509_free gives back below; the result is
    // null when there is no peer certificate.
    X509* peer = SSL_get1_peer_certificate(stream_->native_handle());
    if (peer == nullptr) return "";
    char name[256] = "";
    // Writes at most 255 characters and a terminating zero. Without a common name the buffer keeps
    // its empty string.
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
  }

  // GET `target` on the kept-alive connection; the response's status.
  int Get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    asio::write(*stream_, asio::buffer(req));
    Response r;
    // The buffer is a member, so bytes read past one reply are kept for the next Get on the same
    // connection.
    bhttp::read(*stream_, buf_, r);
    return r.result_int();
  }

 private:
  asio::ssl::context ctx_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  boost::beast::flat_buffer buf_;
};

TEST_F(TLSServerTest, ServesHTTPSWithKeepAlive) {
  TestServer ts(EchoHandler(), TLSOptions());
  ASSERT_TRUE(ts.Start().ok());
  EXPECT_TRUE(ts.server().tls());

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(ts.Connect(), ctx);
  stream.handshake(asio::ssl::stream_base::client);
  boost::beast::flat_buffer buf;
  // Both requests use the one session made above, so the second shows that the connection was kept
  // open after the first.
  for (std::string path : {"/one", "/two"}) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    asio::write(stream, asio::buffer(req));
    Response r;
    bhttp::read(stream, buf, r);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_THAT(r.body(), HasSubstr("path=" + path + "\n"));
  }

  // Plain HTTP to the TLS port gets no answer.
  auto plain = ts.Connect();
  SendRaw(plain, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  boost::beast::flat_buffer pbuf;
  // The request is not a TLS handshake, so the server has to close without sending a byte; even an
  // error reply in plain text would fail this check.
  EXPECT_TRUE(ReadsEOF(plain, pbuf));
}

TEST_F(TLSServerTest, OnlyCertificateMeansPlainHTTP) {
  ServerOptions opts;
  // The key path stays empty. One path alone must not switch TLS on, nor make Start fail.
  opts.tls_cert = cert();
  TestServer ts(EchoHandler(), opts);
  ASSERT_TRUE(ts.Start().ok());
  EXPECT_FALSE(ts.server().tls());
  auto s = ts.Connect();
  SendRaw(s, "GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
  boost::beast::flat_buffer buf;
  EXPECT_EQ(ReadResponse(s, buf).result_int(), 200);
}

TEST_F(TLSServerTest, OffersOnlyForwardSecretAEADSuitesOnTLS12AndTLS13) {
  TestServer ts(EchoHandler(), TLSOptions());
  ASSERT_TRUE(ts.Start().ok());
  // The client's own security level would refuse some of these before the
  // server could; level 0 lets it offer them.
  struct Case {
    const char* client_args;
    const char* protocol;  // empty: refused
    const char* suite;     // empty: any
  } cases[] = {
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"-tls1_2", "TLSv1.2", ""},
      {"-tls1_3", "TLSv1.3", ""},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLSv1.3",
       "TLS_CHACHA20_POLY1305_SHA256"},
      {"", "TLSv1.3", ""},
      // Static RSA key exchange: no forward secrecy.
      {"-tls1_2 -cipher AES128-SHA:@SECLEVEL=0", "", ""},
      {"-tls1_2 -cipher AES256-GCM-SHA384:@SECLEVEL=0", "", ""},
      // Forward secret, but CBC with SHA-1, or finite-field DH.
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0", "", ""},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384:@SECLEVEL=0", "", ""},
      {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "", ""},
      // Old protocols, whatever the suite.
      {"-tls1_1 -cipher DEFAULT:@SECLEVEL=0", "", ""},
      {"-tls1 -cipher DEFAULT:@SECLEVEL=0", "", ""},
  };
  for (const auto& c : cases) {
    int rc = 0;
    // Input from /dev/null ends s_client's session after the handshake, so the command returns by
    // itself and its exit status tells whether the handshake worked.
    std::string out =
        Shell("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(ts.server().port()) +
                  " " + c.client_args + " </dev/null",
              &rc);
    // For a refusal both signs are checked: the command fails, and its brief report has no
    // protocol line, so no session was agreed before the failure.
    if (*c.protocol == '\0') {
      EXPECT_NE(rc, 0) << c.client_args << "\n" << out;
      EXPECT_THAT(out, ::testing::Not(HasSubstr("Protocol version:"))) << c.client_args;
      continue;
    }
    EXPECT_EQ(rc, 0) << c.client_args << "\n" << out;
    // The line end is part of the match, so the version has to be exact. The case without
    // arguments leaves the choice to both sides, which have to settle on TLS 1.3.
    EXPECT_THAT(out, HasSubstr(std::string("Protocol version: ") + c.protocol + "\n"))
        << c.client_args << "\n"
        << out;
    if (*c.suite != '\0') {
      EXPECT_THAT(out, HasSubstr(std::string("Ciphersuite: ") + c.suite + "\n"))
          << c.client_args << "\n"
          << out;
    }
  }
}

TEST_F(TLSServerTest, ReloadGivesNewConnectionsTheNewPairAndKeepsItWhenTheNextFails) {
  // Quick EC keys; the first pair replaces the fixture's.
  const std::string kEC = "ec -pkeyopt ec_paramgen_curve:P-256";
  MakePair(kEC, "first", cert(), key());
  MakePair(kEC, "second", path("second-cert.pem"), path("second-key.pem"));
  MakePair(kEC, "other", path("other-cert.pem"), path("other-key.pem"));
  TestServer ts(EchoHandler(), TLSOptions());
  ASSERT_TRUE(ts.Start().ok());

  // Stays open through every reload below, to show that a session goes on with the certificate it
  // began with.
  TLSClient before(ts);
  EXPECT_EQ(before.PeerName(), "first");
  EXPECT_EQ(before.Get("/a"), 200);

  // Renewed in place, as an ACME client does.
  using std::filesystem::copy_options;
  std::filesystem::copy_file(path("second-cert.pem"), cert(), copy_options::overwrite_existing);
  std::filesystem::copy_file(path("second-key.pem"), key(), copy_options::overwrite_existing);
  // Until the reload, new connections get the pair loaded at start.
  EXPECT_EQ(TLSClient(ts).PeerName(), "first");
  // Changing the files has no effect by itself: the new pair is taken up by this call.
  ASSERT_TRUE(ts.server().ReloadTLS().ok());
  TLSClient after(ts);
  EXPECT_EQ(after.PeerName(), "second");
  EXPECT_EQ(after.Get("/b"), 200);
  // The connection opened before goes on with its own session.
  EXPECT_EQ(before.Get("/c"), 200);

  // A pair that fails to load leaves the last good one in use.
  struct Broken {
    const char* name;
    std::function<void()> write;
    const char* error;
  } broken[] = {
      {"key of another certificate",
       [&] {
         std::filesystem::copy_file(path("other-key.pem"), key(), copy_options::overwrite_existing);
       },
       "tls: failed to load private key "},
      {"certificate not PEM",
       [&] {
         std::ofstream(cert()) << "not a certificate\n";
         std::filesystem::copy_file(path("second-key.pem"), key(),
                                    copy_options::overwrite_existing);
       },
       "tls: failed to load certificate "},
      {"key missing", [&] { std::filesystem::remove(key()); }, "open "},
  };
  for (const auto& b : broken) {
    b.write();
    Status st = ts.server().ReloadTLS();
    ASSERT_FALSE(st.ok()) << b.name;
    EXPECT_THAT(st.error().message(), HasSubstr(b.error)) << b.name;
    // A new connection after the failed reload has to see the second certificate, so the server
    // must not drop or half replace the context in use.
    TLSClient fresh(ts);
    EXPECT_EQ(fresh.PeerName(), "second") << b.name;
    EXPECT_EQ(fresh.Get("/d"), 200) << b.name;
    // Sessions from before and after the good reload are both tried again, as a failed reload must
    // leave them alone too.
    EXPECT_EQ(before.Get("/e"), 200) << b.name;
    EXPECT_EQ(after.Get("/f"), 200) << b.name;
  }
}

}  // namespace
}  // namespace nalu::http
