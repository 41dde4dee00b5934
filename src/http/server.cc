/*
 * Opens the listening socket, accepts connections in one coroutine on the listener's context and
 * deals them out to the worker contexts in turn. Serve runs Listen and then AcceptLoop; Shutdown
 * and Close have the acceptor closed on its own context, which ends the loop through a failed
 * accept, and reach the open connections through the shared ServerState. That state also carries
 * the handler, the limits and the TLS context, and each connection is started with a reference to
 * it.
 */
#include "http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "http/connection.h"
#include "http/lower_first.h"
#include "http/refuse_connection.h"
#include "http/tls_server_context.h"
#include "util/context.h"
#include "util/logging.h"

namespace nalu::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Errors after which accepting can work again: descriptors and memory come free as connections
// end, and an aborted connection concerns only its own client. Any other error ends AcceptLoop.
bool IsTransientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::try_again || ec == asio::error::interrupted;
}

}  // namespace

// The initializers read options_, not the moved-from parameter, so options_ must stay declared
// before tls_ and state_. The signal's capacity of one lets it be sent before Shutdown starts to
// wait for it.
Server::Server(IoPool& pool, Handler handler, ServerOptions options)
    : io_(pool.io(0)),
      workers_(pool.contexts()),
      options_(std::move(options)),
      tls_(!options_.tls_cert.empty() && !options_.tls_key.empty()),
      state_(std::make_shared<ServerState>(
          std::move(handler), options_.max_body_bytes,
          ServerState::Timeouts{options_.header_timeout, options_.idle_timeout,
                                options_.send_timeout})),
      all_closed_(io_, 1),
      acceptor_(io_) {
  state_->set_all_closed_signal(&all_closed_);
}

// Connections share the state and can outlive this object, so its pointer to the all_closed_
// member is cleared here.
Server::~Server() { state_->set_all_closed_signal(nullptr); }

size_t Server::connection_count() const { return state_->Count(); }

Status Server::LoadTLS() {
  auto ctx = LoadServerTLSContext(options_.tls_cert, options_.tls_key, options_.tls_client_ca);
  if (!ctx.ok()) return ctx.error();
  // Reached only after a successful load, so a failed reload leaves the context in the state
  // untouched.
  state_->set_tls(std::move(*ctx));
  return Status();
}

Status Server::ReloadTLS() {
  if (!tls_) return Status();
  return LoadTLS();
}

Status Server::Listen() {
  // Lets a caller listen early, to learn the port or the error, and still call Serve, which comes
  // through here again.
  if (listening_) return Status();
  const std::string& address = options_.address;
  const std::string prefix = "listen tcp " + address + ": ";
  // The last colon separates the port, so "[::1]:8200" gives "[::1]" and "8200"; the brackets are
  // then removed for the resolver.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error("listen tcp: address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone without IPv6.
    tcp::resolver resolver(io_);
    auto results = resolver.resolve("", port.empty() ? "0" : port,
                                    tcp::resolver::passive | tcp::resolver::address_configured, ec);
    if (ec) return Error(prefix + LowerFirst(ec.message()));
    // Only the port number is taken from the results; the two addresses are the unspecified ones
    // built below.
    uint16_t p = results.begin()->endpoint().port();
    candidates = {tcp::endpoint(tcp::v6(), p), tcp::endpoint(tcp::v4(), p)};
  } else {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, port, ec);
    if (ec) return Error("listen tcp: lookup " + host + ": " + LowerFirst(ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
    if (candidates.empty()) return Error("listen tcp: lookup " + host + ": no such host");
  }

  Status last;
  // Only a failed open moves on to the next candidate, with its error kept in case none is left. A
  // failed bind or listen returns at once, so a taken port is reported instead of being passed
  // over for another address. The close at the top readies the acceptor for another open.
  for (const auto& ep : candidates) {
    error_code ignored;
    acceptor_.close(ignored);
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      last = Error(prefix + "socket: " + LowerFirst(ec.message()));
      continue;  // e.g. no IPv6 on this host: try the next candidate
    }
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ignored);
    // Has to precede bind, since the option cannot be changed on a bound socket.
    if (ep.protocol() == tcp::v6() && ep.address().is_unspecified())
      acceptor_.set_option(asio::ip::v6_only(false), ignored);
    acceptor_.bind(ep, ec);
    if (ec) {
      acceptor_.close(ignored);
      return Error(prefix + "bind: " + LowerFirst(ec.message()));
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.close(ignored);
      return Error(prefix + "listen: " + LowerFirst(ec.message()));
    }
    last = Status();
    break;
  }
  if (!last.ok()) return last;

  if (tls_) {
    // On failure the port is released and listening_ stays false, so Listen can be called again.
    if (Status st = LoadTLS(); !st.ok()) {
      error_code ignored;
      acceptor_.close(ignored);
      return st;
    }
  }
  port_ = acceptor_.local_endpoint(ec).port();
  listening_ = true;
  return Status();
}

asio::awaitable<Status> Server::Serve() {
  // The caller may run on any executor; spawning on io_ keeps the acceptor and the loop's fields
  // on the one thread that may touch them.
  co_return co_await asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<Status> {
        // A shutdown that came before Serve must not open the listener.
        if (state_->shutting_down()) co_return Status();
        if (Status st = Listen(); !st.ok()) co_return st;
        co_return co_await AcceptLoop();
      },
      asio::use_awaitable);
}

asio::awaitable<Status> Server::AcceptLoop() {
  auto logger = log::Logger::WithFields(false, "http", "");
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer(io_);
  for (;;) {
    error_code ec;
    // The worker is picked before the accept because the new socket is created on its context.
    // Failed and refused accepts use up a turn too.
    asio::io_context& worker = *workers_[next_worker_];
    next_worker_ = (next_worker_ + 1) % workers_.size();
    tcp::socket socket =
        co_await acceptor_.async_accept(worker, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Both tests are needed: Shutdown and Close ask for the listener's closing before they call
      // BeginShutdown, so the accept can fail before the state says that a shutdown is under way.
      if (state_->shutting_down() || !acceptor_.is_open()) co_return Status();
      if (IsTransientAcceptError(ec)) {
        // The waits run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms; a successful accept
        // starts them over.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger.Errorf("http: accepting a connection failed: %v; trying again in %v",
                      LowerFirst(ec.message()), backoff);
        timer.expires_after(backoff);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return Error("accept tcp " + options_.address + ": " + LowerFirst(ec.message()));
    }
    backoff = std::chrono::milliseconds(0);
    if (options_.max_connections > 0 && state_->Count() >= options_.max_connections) {
      RefuseConnection(std::move(socket), tls_, options_.max_connections);
      ++unlogged_refusals_;
      const auto now = std::chrono::steady_clock::now();
      // Refusals within ten seconds of the last warning are only counted; the next refusal after
      // that reports the sum.
      if (now - last_refusal_log_ >= std::chrono::seconds(10)) {
        logger.Warnf(
            "http: %v connections refused with 503: the server serves at most %v at once "
            "(max-connections)",
            unlogged_refusals_, options_.max_connections);
        unlogged_refusals_ = 0;
        last_refusal_log_ = now;
      }
      continue;
    }
    StartConnection(state_, std::move(socket));
  }
}

void Server::CloseListener() {
  // Runs at once when called on io_'s thread, otherwise it is queued there, so this may return
  // before the listener is closed.
  asio::dispatch(io_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
  });
}

asio::awaitable<Status> Server::Shutdown(std::chrono::steady_clock::duration deadline) {
  using namespace asio::experimental::awaitable_operators;
  CloseListener();
  // Busy connections end themselves when their request is answered.
  for (auto& conn : state_->BeginShutdown()) conn->CloseIfIdle();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  error_code ec;
  // The first to finish cancels the other; index 0 is the signal that all connections have closed.
  auto first = co_await (all_closed_.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (first.index() != 0) co_return DeadlineError();
  co_return Status();
}

void Server::Close() {
  CloseListener();
  // Nothing is awaited here, so connections may still be winding down when Close returns.
  for (auto& conn : state_->BeginShutdown()) conn->Abort();
}

}  // namespace nalu::http
