// Requests and connections beyond the server's limits are refused with a
// status and closed: malformed requests, bodies over the limit, one
// connection more than the cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
using testing::kGet;
using testing::ReadResponse;
using testing::ReadsEOF;
using testing::Response;
using testing::SendRaw;
using testing::TestServer;

// Each case uses a connection of its own, because the server is expected to close it after the
// refusal.
TEST(ServerTest, BadRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.max_body_bytes = 1024;
  TestServer ts(
      [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        // Counts handler runs, to show that a bad request is turned away before the handler sees
        // it.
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
  // One byte over the limit of 1024. The chunk size 401 in the last case is hexadecimal for the
  // same 1025, and substr(1) further down cuts the string to exactly 1024.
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
    EXPECT_TRUE(ReadsEOF(s, buf));
  }
  // Checked here, before the accepted request below raises the count.
  EXPECT_EQ(calls.load(), 0);

  // A body exactly at the limit is accepted.
  auto s = ts.Connect();
  SendRaw(s, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1024\r\n\r\n" + big.substr(1));
  boost::beast::flat_buffer buf;
  EXPECT_EQ(ReadResponse(s, buf).result_int(), 200);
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
  // Both replies are read before the third client connects, so the two places are surely taken by
  // then.
  EXPECT_EQ(ReadResponse(a, buf_a).result_int(), 200);
  EXPECT_EQ(ReadResponse(b, buf_b).result_int(), 200);

  auto c = ts.Connect();
  SendRaw(c, kGet);
  Response refused = ReadResponse(c, buf_c);
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused[bhttp::field::retry_after], std::to_string(kRetryAfterSeconds));
  EXPECT_EQ(refused.body(), "too many connections: this server serves at most 2 at once\n");
  EXPECT_TRUE(ReadsEOF(c, buf_c));

  // The server learns of this close in its own time, and a client that connected at once could
  // still be refused. The loop therefore polls the count, for at most 12000 × 5 ms, which is one
  // minute.
  a.close();
  for (int i = 0; i < 12000 && ts.server().connection_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One connection is left, b: the refused one must have left the count as well, or d would be the
  // third.
  ASSERT_EQ(ts.server().connection_count(), 1u);
  auto d = ts.Connect();
  boost::beast::flat_buffer buf_d;
  SendRaw(d, kGet);
  EXPECT_EQ(ReadResponse(d, buf_d).result_int(), 200);
}

}  // namespace
}  // namespace nalu::http
