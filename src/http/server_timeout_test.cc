// The header, idle and send time-outs: each closes only the connections it
// names, and slow or idle clients do not hold up others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/testing/test_server.h"
#include "util/file_limit.h"

namespace nalu::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using testing::ClosedWithin;
using testing::EchoHandler;
using ::testing::HasSubstr;
using testing::kGet;
using testing::ReadResponse;
using testing::Response;
using testing::SendRaw;
using testing::Sleep;
using testing::TestServer;

// Sends one byte of a never-ending header block to each socket every
// `period` until stopped; a write that fails drops that socket.
class SlowHeaderSender {
 public:
  SlowHeaderSender(std::vector<tcp::socket>& socks, std::chrono::milliseconds period)
      : thread_([this, &socks, period] {
          std::vector<bool> gone(socks.size());
          for (auto& s : socks) SendRaw(s, "GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: ");
          std::unique_lock lock(mu_);
          while (!stop_) {
            for (size_t i = 0; i < socks.size(); ++i) {
              boost::system::error_code ec;
              if (!gone[i]) asio::write(socks[i], asio::buffer("a", 1), ec);
              if (ec) gone[i] = true;
            }
            ++rounds_;
            stopped_.wait_for(lock, period, [this] { return stop_; });
          }
        }) {}
  ~SlowHeaderSender() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_one();
    thread_.join();
  }
  int rounds() const { return rounds_; }

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST(ServerTest, IdleAndSlowClientsDoNotHoldUpOthers) {
  constexpr int kIdle = 1000;
  constexpr int kSlow = 200;
  // Both ends of every connection live in this process.
  auto files = RaiseOpenFileLimit();
  ASSERT_TRUE(files.ok()) << files.error().message();
  if (*files < 2 * (kIdle + kSlow) + 200) GTEST_SKIP() << "open file limit " << *files;

  TestServer ts(EchoHandler());  // no time-outs: nobody is closed
  ASSERT_TRUE(ts.Start().ok());
  std::vector<tcp::socket> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(ts.Connect());
  // Half of them have been served once and now keep the connection alive.
  boost::beast::flat_buffer idle_buf;
  for (int i = 0; i < kIdle; i += 2) {
    SendRaw(idle[i], kGet);
    ASSERT_EQ(ReadResponse(idle[i], idle_buf).result_int(), 200);
  }
  std::vector<tcp::socket> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(ts.Connect());
  SlowHeaderSender sender(slow, std::chrono::seconds(1));
  while (sender.rounds() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto s = ts.Connect();
  SendRaw(s, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  boost::beast::flat_buffer buf;
  Response r = ReadResponse(s, buf);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_THAT(r.body(), HasSubstr("path=/other\n"));
  // Without time-outs the idle connections are still there to be used.
  for (int i : {0, 1, kIdle - 1}) {
    boost::beast::flat_buffer b;
    SendRaw(idle[i], kGet);
    EXPECT_EQ(ReadResponse(idle[i], b).result_int(), 200) << i;
  }
  EXPECT_GE(ts.server().connection_count(), static_cast<size_t>(kIdle + kSlow + 1));
}

TEST(ServerTest, HeaderTimeoutClosesSlowHeadersOnly) {
  // The time-out leaves a second for the test thread between connecting
  // and sending; the checks that nothing is cut off wait twice as long.
  ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(1);
  TestServer ts(EchoHandler(), opts);
  ASSERT_TRUE(ts.Start().ok());

  // A header sent a byte at a time is cut off although bytes keep coming.
  std::vector<tcp::socket> slow;
  slow.push_back(ts.Connect());
  {
    SlowHeaderSender sender(slow, std::chrono::milliseconds(50));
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
  EXPECT_FALSE(ClosedWithin(s, std::chrono::seconds(2)));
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
  EXPECT_TRUE(ClosedWithin(kept, std::chrono::seconds(30)));
  // Never sent anything: closed.
  auto silent = ts.Connect();
  EXPECT_TRUE(ClosedWithin(silent, std::chrono::seconds(30)));
  // A handler that runs longer than the idle time-out is not cut off, nor is
  // a header that takes longer once begun.
  auto busy = ts.Connect();
  boost::beast::flat_buffer busy_buf;
  SendRaw(busy, "GET /slow HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  SendRaw(busy, "Host: h\r\n\r\n");
  EXPECT_EQ(ReadResponse(busy, busy_buf).body(), "/slow");
}

// The watchdog's timer lags behind deadlines that move later: a connection
// that keeps being used for several time-outs' worth of time sees the timer
// go off at deadlines it has left behind, and must stay open through them.
TEST(ServerTest, BusyConnectionOutlivesItsPassedDeadlines) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::seconds(3);
  opts.send_timeout = std::chrono::milliseconds(500);
  TestServer ts(EchoHandler(), opts);
  ASSERT_TRUE(ts.Start().ok());
  auto s = ts.Connect();
  boost::beast::flat_buffer buf;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int served = 0;
  while (std::chrono::steady_clock::now() < until) {
    SendRaw(s, kGet);
    ASSERT_EQ(ReadResponse(s, buf).result_int(), 200) << "after " << served << " requests";
    ++served;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Then idle: the idle time-out still closes it.
  EXPECT_TRUE(ClosedWithin(s, std::chrono::seconds(30)));
}

// A client that takes no byte of a reply for the send time-out loses its
// connection, and the handler's write fails; one that reads slowly but
// steadily gets the whole reply, although it takes longer than that.
TEST(ServerTest, SendTimeoutEndsRepliesThatMakeNoProgress) {
  constexpr size_t kBlock = 64 * 1024;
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
            if (!(co_await w.Write(block)).ok()) co_return;
          }
          co_return;
        }
        // Endless: only a failed write ends it.
        for (;;) {
          Status st = co_await w.Write(block);
          if (!st.ok()) {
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
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_THAT(result.get(), HasSubstr("timed out"));
  // Whatever was buffered comes through, then the connection ends.
  boost::system::error_code ec;
  std::vector<char> sink(1 << 16);
  while (!ec) stalled.read_some(asio::buffer(sink), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  auto slow = ts.Connect();
  SendRaw(slow, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kSlowReply + 1);
  parser.eager(true);
  while (!parser.is_done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto b = buf.prepare(32 * 1024);
    size_t n = slow.read_some(b, ec);
    ASSERT_FALSE(ec) << ec.message();
    buf.commit(n);
    size_t used = parser.put(buf.data(), ec);
    if (ec == bhttp::error::need_more) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    buf.consume(used);
  }
  EXPECT_EQ(parser.get().body().size(), kSlowReply);
}

}  // namespace
}  // namespace nalu::http
