// One connection, many requests: pipelining, requests that arrive while a
// handler runs, a client that goes away, and what a kept-alive connection
// holds between requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/testing/test_server.h"
#include "util/heap_trim.h"

namespace nalu::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using testing::EchoHandler;
using ::testing::HasSubstr;
using testing::ReadResponse;
using testing::Response;
using testing::SendRaw;
using testing::Sleep;
using testing::TestServer;

TEST(ServerTest, PipelinedRequestsAnsweredInOrderOnOneConnection) {
  TestServer ts(EchoHandler());
  ASSERT_TRUE(ts.Start().ok());
  auto s = ts.Connect();
  SendRaw(s,
          "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
          "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
          "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  boost::beast::flat_buffer buf;
  for (std::string want : {"path=/a\n", "path=/b\n", "path=/c\n"}) {
    Response r = ReadResponse(s, buf);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_THAT(r.body(), HasSubstr(want));
    EXPECT_FALSE(r[bhttp::field::date].empty());
    EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r[bhttp::field::content_length], std::to_string(r.body().size()));
  }
  // The connection stays usable afterwards.
  SendRaw(s, "GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(ReadResponse(s, buf).body(), HasSubstr("path=/d\n"));
}

TEST(ServerTest, RequestSentWhileHandlerRunsKeepsConnectionOpen) {
  std::atomic<bool> started{false};
  TestServer ts([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/slow") {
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
  EXPECT_EQ(ReadResponse(s, buf).body(), "/second");
  // The connection is still good for more.
  SendRaw(s, "GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadResponse(s, buf).body(), "/third");
  // A slow handler while nothing arrives: the watching read ends with it,
  // and the next request is read as usual.
  SendRaw(s, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadResponse(s, buf).body(), "/slow");
  SendRaw(s, "GET /fourth HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadResponse(s, buf).body(), "/fourth");
}

TEST(ServerTest, ClientGoneCancelsRequestContext) {
  std::promise<bool> cancelled;
  TestServer ts([&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    // A cap of a minute for noticing that the client left; it ends at once.
    for (int i = 0; i < 6000 && !r.ctx.Done(); ++i) co_await Sleep(std::chrono::milliseconds(10));
    cancelled.set_value(r.ctx.Done());
  });
  ASSERT_TRUE(ts.Start().ok());
  {
    auto s = ts.Connect();
    SendRaw(s, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cancelled.get_future().get());
}

// After a request with a large header block, a kept-alive connection gives
// its grown buffers back, which schedules a trim of the heap, and it still
// serves the next request.
TEST(ServerTest, KeptAliveConnectionGivesLargeHeaderBuffersBack) {
  TestServer ts(EchoHandler());
  ASSERT_TRUE(ts.Start().ok());
  auto s = ts.Connect();
  std::string request = "GET /large HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 16; ++i)  // 512 KiB in 32 KiB fields
    request += "X-Fill-" + std::to_string(i) + ": " + std::string(32 * 1024, 'a' + i) + "\r\n";
  request += "\r\n";
  const uint64_t trims_before = util::HeapTrims();
  SendRaw(s, request);
  boost::beast::flat_buffer buf;
  Response first = ReadResponse(s, buf);
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_THAT(first.body(), HasSubstr("path=/large\n"));

  // The trim runs on the connection's worker at most a second after the
  // release; the cap only keeps a broken build from hanging.
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (util::HeapTrims() == trims_before && std::chrono::steady_clock::now() < cap)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(util::HeapTrims(), trims_before);

  SendRaw(s, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  Response second = ReadResponse(s, buf);
  EXPECT_EQ(second.result_int(), 200);
  EXPECT_THAT(second.body(), HasSubstr("path=/next\n"));
}

}  // namespace
}  // namespace nalu::http
