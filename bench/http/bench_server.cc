// A small server for bench/http/run: POST /version through the service's
// request pipeline, built by the same function as the service's
// (PathCleaner -> metrics and tracing -> CORSOptionsMux -> ServeMux ->
// OnlyMethods), and the real version handler (23 bytes).
//
//   http_bench_server --addr 127.0.0.1:8200 [--threads N] [--no-instrumentation]
//
// --no-instrumentation leaves out the metrics and tracing layer between the
// path cleaner and the CORS wrapper, so its cost can be measured.
//
// The server runs with the service's default settings: the CORS origins,
// the connection limits and the header, idle and send time-outs (the send
// time-out is on by default, so every connection has its watchdog), and
// access control off, as it is without an access-token file.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/options.h"
#include "frame/pipeline.h"
#include "http/io_pool.h"
#include "http/only_methods.h"
#include "http/serve_mux.h"
#include "http/server.h"
#include "usage/version_handler.h"

namespace asio = boost::asio;
using nalu::frame::Instrumentation;

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:8200";
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool instrument = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--addr" && i + 1 < argc) {
      addr = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--no-instrumentation") {
      instrument = false;
    } else {
      std::fprintf(stderr, "usage: %s [--addr host:port] [--threads N] [--no-instrumentation]\n",
                   argv[0]);
      return 2;
    }
  }

  nalu::http::ServeMux mux;
  mux.Handle("/version", nalu::http::OnlyMethods(nalu::usage::VersionHandler, {"POST"}));
  const nalu::config::Options defaults;
  nalu::frame::PipelineAccess access;
  access.cors = nalu::frame::CORSOriginsFor(defaults);
  nalu::http::Handler h = nalu::frame::WrapEndpoints(
      mux.handler(), instrument ? Instrumentation::kOn : Instrumentation::kOff, access);

  nalu::http::ServerOptions server_options;
  server_options.address = addr;
  server_options.header_timeout = defaults.header_timeout;
  server_options.idle_timeout = defaults.idle_timeout;
  server_options.send_timeout = defaults.send_timeout;
  server_options.max_connections = defaults.max_connections;

  // One single-threaded io_context per thread; the first also accepts.
  nalu::http::IoPool pool(threads);
  asio::io_context& io = pool.io(0);
  nalu::http::Server server(pool, h, server_options);
  if (auto st = server.Listen(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening on %u\n", server.port());
  std::fflush(stdout);

  asio::co_spawn(io, server.Serve(), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await server.Shutdown(std::chrono::seconds(2));
          server.Close();
          pool.Stop();
        },
        asio::detached);
  });

  pool.Start();
  pool.Join();
  return 0;
}
