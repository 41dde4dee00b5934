// Listening, worker contexts, and shutdown with its deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <future>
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
using tcp = asio::ip::tcp;
using testing::EchoHandler;
using testing::ReadResponse;
using testing::ReadsEOF;
using testing::Response;
using testing::SendRaw;
using testing::Sleep;
using testing::TestServer;

// One connection has been served and sits idle, the other is inside a 300 ms handler when the
// shutdown starts. The 30 s limit is far above the handler's time, so an error here would mean
// that the wait itself went wrong and not that time ran out.
TEST(ServerTest, ShutdownWaitsForActiveRequestAndClosesIdleOnes) {
  // Declared before the server, so the handler's references to them stay valid until the server is
  // torn down.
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
  // Reading the whole reply first makes sure this connection has no request in progress when the
  // shutdown begins.
  EXPECT_EQ(ReadResponse(idle, idle_buf).body(), "done");

  auto busy = ts.Connect();
  SendRaw(busy, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Status st = ts.Shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(finished) << "shutdown returned before the active request ended";
  EXPECT_TRUE(ts.serve_result().ok());

  boost::beast::flat_buffer buf;
  // The reply was sent before the server closed its end, so it can still be read from the socket
  // after Shutdown has returned.
  Response r = ReadResponse(busy, buf);
  EXPECT_EQ(r.body(), "done");
  EXPECT_TRUE(ReadsEOF(busy, buf));
  EXPECT_TRUE(ReadsEOF(idle, idle_buf));
  // No new connections are accepted.
  tcp::socket late(ts.client_io());
  // With an error_code the refused connect is reported here and does not throw out of the test.
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ts.server().port()), ec);
  EXPECT_TRUE(ec);
}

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
  // Set after Shutdown has returned, so the handler cannot finish before the deadline, and ahead
  // of the assertions, so a failed ASSERT that leaves the test does not keep the handler looping
  // for its full 6000 × 10 ms.
  release = true;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimedOut));
}

// Answers with a number naming the thread that ran the handler.
asio::awaitable<void> ThreadHandler(ResponseWriter& w, Request& r) {
  // The wait comes before the thread id is read, so /slow names the thread on which the coroutine
  // resumed.
  if (r.path == "/slow") co_await Sleep(std::chrono::milliseconds(300));
  (void)co_await w.Write(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
}

// Six connections over three contexts put 0 and 3, 1 and 4, and 2 and 5 together, which the
// handler's thread number makes visible from the client.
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
    // Each connection is answered before the next one is opened, so the order in which the server
    // hands them out follows i.
    Response r = ReadResponse(socks[i], bufs[i]);
    ASSERT_EQ(r.result_int(), 200);
    first[i] = r.body();
  }
  // Round-robin over three contexts, one thread each.
  for (int i = 0; i < kConns; ++i) {
    // For i = 4 the reply must equal that of connection 1 and differ from that of connection 2.
    EXPECT_EQ(first[i], first[i % 3]) << i;
    EXPECT_NE(first[i], first[(i + 1) % 3]) << i;
  }
  // Later requests on a connection run on the thread of its first one.
  for (int round = 0; round < 2; ++round) {
    // All six requests are sent before an answer is read, so connections that share a thread have
    // work pending together.
    for (int i = 0; i < kConns; ++i) SendRaw(socks[i], "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < kConns; ++i) EXPECT_EQ(ReadResponse(socks[i], bufs[i]).body(), first[i]);
  }
}

TEST(ServerTest, ShutdownAcrossWorkerContextsWaitsForActiveRequest) {
  std::atomic<bool> started{false}, finished{false};
  TestServer ps(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path == "/slow") started = true;
        // The flags are set around the whole call, so finished turns true only after the reply's
        // Write has returned.
        co_await ThreadHandler(w, r);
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
  SendRaw(busy, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  auto idle2 = ps.Connect();
  boost::beast::flat_buffer buf2;
  SendRaw(idle2, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // This reply arrives on a third connection while the busy one may still be in its 300 ms wait,
  // which a blocked accept loop would delay.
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
  // The first server keeps listening until the test ends, so binding its port again has to fail.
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
    // The pool is not started: Listen is called straight from the test thread and has to report
    // each failure through its return value.
    IoPool pool(1);
    Server server(pool, EchoHandler(), c.options);
    Status listen = server.Listen();
    ASSERT_FALSE(listen.ok());
    EXPECT_EQ(listen.error().message(), c.want);
  }
}

}  // namespace
}  // namespace nalu::http
