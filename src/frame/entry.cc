#include "frame/entry.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "config/fill_options.h"
#include "frame/build_info_values.h"
#include "frame/cpu_quota.h"
#include "frame/fail.h"
#include "frame/pipeline.h"
#include "frame/runtime.h"
#include "frame/setup_lila.h"
#include "http/access_control.h"
#include "http/access_tokens.h"
#include "http/io_pool.h"
#include "http/server.h"
#include "http/tls_server_context.h"
#include "storage/migrate/license_migrator.h"
#include "util/build_info.h"
#include "util/file_limit.h"
#include "util/logging.h"
#include "util/mutex.h"

namespace nalu::frame {

namespace asio = boost::asio;

namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(5);

// A one-shot event: fired once by the serving task or by a signal.
class OneShot {
 public:
  void Fire() {
    MutexLock lock(mu_);
    if (fired_) return;
    fired_ = true;
    promise_.set_value();
  }
  void Wait() { promise_.get_future().wait(); }

 private:
  Mutex mu_;
  bool fired_ GUARDED_BY(mu_) = false;
  std::promise<void> promise_;
};

// A file that SIGHUP reads again.
struct ReloadableFile {
  const char* what;
  std::function<Status()> reload;
};

// -new-token: the token on standard output, then its line of the token
// file; the hints on standard error. Returns the exit status.
int PrintNewToken(const config::Commands& commands) {
  auto made = http::MakeAccessToken(commands.new_token, commands.rights);
  if (!made.ok()) {
    std::fprintf(stderr, "cannot make an access token: %s\n", made.error().message().c_str());
    return 2;
  }
  std::fprintf(stderr, "access token %s (shown once; give it to its holder, keep no copy):\n",
               commands.new_token.c_str());
  std::fprintf(stdout, "%s\n", made->token.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "line for the access-token file:\n");
  std::fprintf(stdout, "%s\n", made->line.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

void ReloadFiles(const std::vector<ReloadableFile>& files, const log::Logger& logger) {
  if (files.empty()) logger.Infof("SIGHUP: no files to reload");
  for (const auto& file : files) {
    if (Status st = file.reload(); st.ok()) {
      logger.Infof("reloaded the %v", file.what);
    } else {
      logger.Errorf("failed to reload the %v, keeping the previous ones: %v", file.what,
                    st.error());
    }
  }
}

}  // namespace

int Main(int argc, char** argv) {
  SetBuildInfo(BuildInfo{"23.1", NALU_BUILD_COMMIT_TIME, NALU_BUILD_COMMIT_REVISION});
  std::signal(SIGPIPE, SIG_IGN);

  config::Commands commands;
  Result<config::Options> filled = config::FillOptions(argc, argv, config::ProcessEnv(), &commands);
  if (!commands.new_token.empty()) return PrintNewToken(commands);
  if (!commands.rights.empty()) {
    std::fprintf(stderr, "-rights is only for -new-token\n");
    return 2;
  }
  FailOnError(filled.ok() ? Status() : Status(filled.error()));
  const config::Options& options = *filled;
  log::SetLevel(options.log_level);
  log::Logger setup = log::Logger::WithFields(false, "setup", "");

  // Read before the database is touched, so a bad file stops start-up at once.
  PipelineAccess access;
  std::shared_ptr<http::AccessControl> tokens;  // reloaded on SIGHUP
  if (!options.access_tokens.empty()) {
    auto opened = http::AccessControl::Open(options.access_tokens);
    FailOnError(opened.ok() ? Status() : Status(opened.error()), "failed to read access tokens");
    tokens = *opened;
    access.control = tokens;
    access.metrics = options.metrics_auth;
    setup.Infof("access control on: tokens %v from %v; /metrics %v", (*opened)->Current()->Names(),
                options.access_tokens, options.metrics_auth ? "needs the right read" : "is open");
  }
  // A thousand clients need more descriptors than the usual soft limit.
  if (auto files = RaiseOpenFileLimit(); files.ok()) {
    setup.Debugf("open file limit: %v", *files);
  } else {
    setup.Warnf("cannot raise the open file limit: %v", files.error());
  }

  // A client CA that does not load would refuse every client; better to
  // say so before the database is touched.
  if (!options.tls_client_ca.empty()) {
    FailOnError(http::CheckClientCA(options.tls_client_ca), "failed to load the tls client ca");
  }

  // Every thread beside this one; runtime.h has the order they stop in.
  const unsigned workers = WorkerThreads();
  Runtime runtime(workers);

  auto lila = SetupLila(options, runtime.updater(), runtime.cancels());
  if (!lila.ok()) {
    runtime.Stop(nullptr);
    FailOnError(lila.error(), "failed to setup quorel");
  }
  auto close_backend = [&] {
    if (*lila) (void)(*lila)->Close();
  };

  access.cors = CORSOriginsFor(options);
  auto handler = BuildHandler(*lila, runtime.compressor(), options.max_reports, access);
  if (!handler.ok()) {
    runtime.Stop(close_backend);
    FailOnError(handler.error(), "failed to create service");
  }

  // The first worker also runs the listener, the signals and the start and
  // end of serving.
  http::IoPool& pool = runtime.workers();
  asio::io_context& ioc = pool.io(0);

  const bool tls = !options.tls_cert.empty() && !options.tls_key.empty();
  http::ServerOptions server_options;
  server_options.address = options.address;
  server_options.header_timeout = options.header_timeout;
  server_options.idle_timeout = options.idle_timeout;
  server_options.send_timeout = options.send_timeout;
  server_options.max_connections = options.max_connections;
  if (tls) {
    server_options.tls_cert = options.tls_cert;
    server_options.tls_key = options.tls_key;
    server_options.tls_client_ca = options.tls_client_ca;
  }
  http::Server server(pool, std::move(*handler), server_options);

  // Serving ends on shutdown or when the listener fails; either way the
  // main task wakes up.
  OneShot done;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Status st = server.Listen();
        if (st.ok()) {
          setup.Infof("serving %v on %v: version %v, %v worker threads, schema version %v",
                      tls ? "HTTPS" : "HTTP", options.address, GetBuildInfo().version, workers,
                      migrate::NewestBuiltInVersion());
          st = co_await server.Serve();
        }
        if (!st.ok()) {
          setup.Errorf(tls ? "failed to start https server: %v" : "failed to start server: %v",
                       st.error());
        }
        done.Fire();
      },
      asio::detached);

  // Files read at start that may change under the running service; SIGHUP
  // reads each again, and one whose new contents fail to load keeps the old.
  // Every further file of this kind belongs in this list.
  std::vector<ReloadableFile> reloadable;
  if (tls) {
    const char* what = options.tls_client_ca.empty() ? "TLS certificate and key"
                                                     : "TLS certificate, key and client CA";
    reloadable.push_back({what, [&server] { return server.ReloadTLS(); }});
  }
  if (tokens) reloadable.push_back({"access tokens", [&tokens] { return tokens->Reload(); }});

  // SIGINT and SIGTERM end the service; SIGHUP reloads the files above.
  asio::signal_set signals(ioc, SIGINT, SIGTERM, SIGHUP);
  bool stopping = false;  // on ioc
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int sig) {
        if (ec || stopping) return;
        if (sig != SIGHUP) {
          done.Fire();
          return;
        }
        ReloadFiles(reloadable, setup);
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);
  done.Wait();
  asio::post(ioc, [&] {
    stopping = true;
    signals.cancel();
  });

  Status shutdown = asio::co_spawn(ioc, server.Shutdown(kShutdownDeadline), asio::use_future).get();
  if (!shutdown.ok()) setup.Errorf("failed server shutdown: %v", shutdown.error());

  runtime.Stop(close_backend);
  setup.Infof("shutdown finished");
  return 0;
}

}  // namespace nalu::frame
