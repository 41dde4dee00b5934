// The server the browser test opens when no real service is given: the
// service's own endpoint table and request pipeline (frame::BuildHandler)
// over a backend that answers every summary with a fixed three-day summary
// (counts 5, 0 and 7; usage::testing::ThreeDaySummary).
//
//   browser_test_server [-address host:port]     (default 127.0.0.1:0)
//
// Prints "listening on <host>:<port>" on standard output once it accepts
// connections and runs until SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "frame/pipeline.h"
#include "http/io_pool.h"
#include "http/server.h"
#include "usage/testing/background_threads.h"
#include "usage/testing/fake_lila.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string address = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-address" || arg == "--address") && i + 1 < argc) {
      address = argv[++i];
    } else if (arg.starts_with("-address=") || arg.starts_with("--address=")) {
      address = arg.substr(arg.find('=') + 1);
    } else {
      std::fprintf(stderr, "usage: %s [-address host:port]\n", argv[0]);
      return 2;
    }
  }

  // Declared before the compressor's thread, so that the thread is joined
  // while the context that exports report back to still exists.
  nalu::http::IoPool pool(1);
  asio::io_context& io = pool.io(0);

  auto lila =
      std::make_shared<nalu::usage::testing::FakeLila>(nalu::usage::testing::ThreeDaySummary());
  nalu::usage::testing::BackgroundThreads threads;
  auto handler = nalu::frame::BuildHandler(lila, threads.compressor());
  if (!handler.ok()) {
    std::fprintf(stderr, "failed to create service: %s\n", handler.error().message().c_str());
    return 1;
  }

  nalu::http::ServerOptions options;
  options.address = address;
  nalu::http::Server server(pool, std::move(*handler), options);
  if (auto st = server.Listen(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::string host = address.substr(0, address.rfind(':'));
  std::printf("listening on %s:%u\n", host.c_str(), static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (auto st = co_await server.Serve(); !st.ok()) {
          std::fprintf(stderr, "%s\n", st.error().message().c_str());
        }
      },
      asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    server.Close();
    pool.Stop();
  });
  pool.Start();
  pool.Join();
  return 0;
}
