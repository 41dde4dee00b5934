#include "http/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "http/connection_writer.h"
#include "http/error_reply.h"
#include "http/linger.h"
#include "http/request_parser.h"
#include "http/request_target.h"
#include "util/ascii.h"
#include "util/format.h"
#include "util/heap_trim.h"
#include "util/logging.h"
#include "util/task_count.h"

namespace nalu::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kReadChunk = 16 * 1024;
// What a plain connection reads into while it waits for a request: most
// request header blocks fit, and an idle connection holds no more.
constexpr size_t kIdleChunk = 2 * 1024;
// The read buffer never holds more than an unfinished header block plus
// one read (the parser refuses a longer header), so its growth stops there
// instead of doubling past it.
constexpr size_t kReadBufferLimit = kHeaderLimit + 2 * kReadChunk;
// Between requests a buffer keeps at most this much capacity.
constexpr size_t kKeptBuffer = 4096;
// Between requests the header field list keeps at most this many slots
// (without their texts).
constexpr size_t kKeptFields = 16;
// What one request must have given back for it to count towards a trim of
// the heap: ordinary bodies of a few KiB do not.
constexpr size_t kTrimWorthy = 64 * 1024;

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = util::Trim(list.substr(0, comma));
    if (util::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Where the exchange in flight stands; read and written on the
// connection's thread only.
struct RequestFlags {
  bool idle = false;          // waiting for a request, or closing
  bool client_gone = false;   // a read failed while a handler ran
  bool handler_done = false;  // the handler of the current request ended
  bool watching = false;      // a read that watches the client is pending
  bool stalled = false;       // the watchdog closed the socket on a stalled write
};

template <class Stream>
class Connection final : public ConnectionBase,
                         public ByteSink,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

  Connection(std::shared_ptr<ServerState> state, Stream stream, std::string remote)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        writer_(*this),
        remote_(std::move(remote)),
        buf_(kReadBufferLimit),
        parser_(kHeaderLimit, state_->max_body_bytes()) {}

  void set_key(uint64_t key) { key_ = key; }
  ServerState* state() const { return state_.get(); }

  static asio::awaitable<void> Run(std::shared_ptr<Connection> self) {
    util::TaskScope task;
    const auto& timeouts = self->state_->timeouts();
    if (timeouts.header > Clock::duration::zero() || timeouts.idle > Clock::duration::zero() ||
        timeouts.send > Clock::duration::zero()) {
      self->watchdog_.emplace(self->stream_.get_executor(), Clock::time_point::max());
      asio::co_spawn(self->stream_.get_executor(), Watch(self), asio::detached);
    }
    try {
      co_await self->Serve();
    } catch (const std::exception& e) {
      log::Logger::WithFields(false, "http", "")
          .Errorf("http: connection from %v ended by an exception: %v", self->remote_, e.what());
    }
    self->ended_ = true;
    if (self->watchdog_) self->watchdog_->cancel();
    if (self->cancel_) self->cancel_();
    self->CloseSocket();
    self->state_->Remove(self->key_);
  }

  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->flags_.idle) self->CloseSocket();
    });
  }

  void Abort() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  asio::awaitable<error_code> Send(std::span<const asio::const_buffer> buffers) override {
    error_code ec;
    const auto send = state_->timeouts().send;
    if (send <= Clock::duration::zero()) {
      co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    }
    // Each partial write must end within the send time-out: a client that
    // takes bytes slowly keeps its connection, one that takes none for
    // that long loses it (the watchdog closes the socket). The deadline
    // moves on before every partial write; only a deadline earlier than the
    // watchdog's expiry touches the timer.
    send_deadline_ = Clock::now() + send;
    Rearm();
    co_await asio::async_write(
        stream_, buffers,
        [this, send](const error_code& e, size_t) -> size_t {
          if (e) return 0;
          send_deadline_ = Clock::now() + send;
          return std::numeric_limits<size_t>::max();
        },
        asio::redirect_error(asio::use_awaitable, ec));
    send_deadline_ = Clock::time_point::max();
    if (flags_.stalled) ec = asio::error::timed_out;
    co_return ec;
  }

 private:
  tcp::socket& Socket() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void CloseSocket() {
    error_code ec;
    Socket().close(ec);
  }

  // Closes the connection when a deadline passes; ends with the
  // connection. Runs only when a time-out is set.
  //
  // The deadlines live in members; the timer follows them lazily. A
  // deadline that moves earlier than the timer's expiry re-arms it at once;
  // one that moves later (or goes away) leaves the timer as it is, and this
  // loop, woken at the old expiry, sets it to the deadline then. So a busy
  // connection, whose deadlines move later with every request and every
  // write, touches its timer about once per time-out, not per request.
  static asio::awaitable<void> Watch(std::shared_ptr<Connection> self) {
    while (!self->ended_) {
      error_code ec;
      co_await self->watchdog_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->ended_) break;
      const auto now = Clock::now();
      const bool send_due = self->send_deadline_ <= now;
      if (!send_due && self->deadline_ > now) {
        // Re-armed earlier (the wait was cancelled), or woken at an expiry
        // that the deadlines have since left behind.
        if (self->watchdog_->expiry() <= now)
          self->watchdog_->expires_at(std::min(self->deadline_, self->send_deadline_));
        continue;
      }
      if (send_due) {
        // Worth a warning: a reply was cut short.
        self->flags_.stalled = true;
        log::Logger::WithFields(false, "http", "")
            .Warnf("http: closing the connection from %v: %v (send-timeout %v)", self->remote_,
                   "the client accepted no bytes of the reply in time",
                   FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       self->state_->timeouts().send)));
      } else {
        log::Logger::WithFields(false, "http", "")
            .Debugf("http: closing the connection from %v: %v", self->remote_, self->armed_for_);
      }
      self->CloseSocket();
      break;
    }
  }

  // Moves the timer earlier when a deadline now comes before its expiry.
  void Rearm() {
    const auto at = std::min(deadline_, send_deadline_);
    if (at < watchdog_->expiry()) watchdog_->expires_at(at);
  }

  // Sets the header and idle deadline to the earlier of the two (none:
  // never); a write's deadline is kept apart by Send.
  void Arm(std::optional<Clock::time_point> header, std::optional<Clock::time_point> idle) {
    if (!watchdog_) return;
    Clock::time_point at = Clock::time_point::max();
    if (header && *header < at) {
      at = *header;
      armed_for_ = "no complete request header in time";
    }
    if (idle && *idle < at) {
      at = *idle;
      armed_for_ = "idle for too long";
    }
    deadline_ = at;
    Rearm();
  }

  // The idle deadline of a wait for a request's first byte starting now.
  std::optional<Clock::time_point> IdleDeadline() const {
    const auto idle = state_->timeouts().idle;
    if (idle <= Clock::duration::zero()) return std::nullopt;
    return Clock::now() + idle;
  }

  // The header deadline of a request whose clock starts at `start`.
  std::optional<Clock::time_point> HeaderDeadline(Clock::time_point start) const {
    const auto header = state_->timeouts().header;
    if (header <= Clock::duration::zero()) return std::nullopt;
    return start + header;
  }

  // Requests one after the other until the connection ends.
  asio::awaitable<void> Serve() {
    error_code ec;
    // The first request's header clock runs from the accept, so a client
    // that connects and sends nothing (or handshakes slowly) is covered.
    std::optional<Clock::time_point> header_deadline = HeaderDeadline(Clock::now());
    if constexpr (kTLS) {
      if (state_->shutting_down()) co_return;
      flags_.idle = true;
      Arm(header_deadline, IdleDeadline());
      co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                       asio::redirect_error(asio::use_awaitable, ec));
      flags_.idle = false;
      if (ec) co_return;
    }
    for (;;) {
      if (buf_.size() == 0) {
        // Idle: nothing of the next request has arrived.
        if (state_->shutting_down()) co_return;
        flags_.idle = true;
        Arm(header_deadline, IdleDeadline());
        // A plain connection waits with a small buffer, and reads into it
        // at once: a wait for readiness first would cost a system call per
        // request (the reactor re-arms the descriptor for it).
        size_t chunk = kReadChunk;
        if constexpr (!kTLS) {
          chunk = kIdleChunk;
          if (buf_.capacity() > kIdleChunk) buf_.shrink_to_fit();
        }
        size_t n = co_await stream_.async_read_some(buf_.prepare(chunk),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        buf_.commit(n);
        flags_.idle = false;
        if (ec || n == 0) co_return;
      }
      // A later request's header clock runs from its first byte.
      if (!header_deadline) header_deadline = HeaderDeadline(Clock::now());
      Arm(header_deadline, std::nullopt);
      header_deadline.reset();
      bool read = co_await ReadRequest();
      Arm(std::nullopt, std::nullopt);
      if (!read) co_return;
      if (!FillRequest()) {
        co_await ReplyPlain(400, "400 Bad Request");
        co_return;
      }
      if (!co_await ServeRequest()) {
        co_await CloseGracefully();
        co_return;
      }
      ReleaseMemory();
    }
  }

  // Gives back what grew for the last request: its parsed message, long
  // request-line and header texts, the reply's buffers and a read buffer
  // that held a large header block.
  // What was given back counts towards a trim of the heap (see
  // util/heap_trim.h), which returns the pages to the system.
  void ReleaseMemory() {
    parser_.Clear();
    for (std::string* s : {&req_.target, &req_.path, &req_.raw_query, &req_.host}) {
      if (s->capacity() > kKeptBuffer) {
        released_ += s->capacity();
        std::string().swap(*s);
      }
    }
    // The header fields' texts go now: a few long values would otherwise
    // stay with an idle connection. The list itself keeps its slots while
    // they are few (no allocation for the next request's list), and goes
    // after a request with many fields.
    released_ += req_.headers.Release(kKeptFields);
    released_ += writer_.ReleaseMemory();
    if (buf_.capacity() > kReadChunk && buf_.size() < kKeptBuffer) {
      // The parsed header fields were about as large as the block read.
      released_ += 2 * buf_.capacity();
      buf_.shrink_to_fit();
    }
    // Small buffers go back to the allocator's bins and are reused; only
    // what a large request grew is worth handing back to the system.
    if (released_ >= kTrimWorthy) util::ReleasedHeap(released_, stream_.get_executor());
    released_ = 0;
  }

  // Reads the rest of a request whose first bytes are in buf_. Returns
  // false when the connection must end: refused (and answered) or gone.
  asio::awaitable<bool> ReadRequest() {
    // The body is read into the last request's buffer (no allocation
    // while bodies keep to the same size).
    parser_.Start(std::move(req_.body));
    bool header_seen = false;
    for (;;) {
      if (buf_.size() > 0) {
        auto data = buf_.data();
        buf_.consume(
            parser_.Put(std::string_view(static_cast<const char*>(data.data()), data.size())));
      }
      if (const auto& refusal = parser_.refused()) {
        co_await ReplyPlain(refusal->status, refusal->text);
        co_return false;
      }
      if (parser_.done()) co_return true;
      if (parser_.header_done() && !header_seen) {
        header_seen = true;
        Arm(std::nullopt, std::nullopt);  // the body may take its time
        auto& msg = parser_.message();
        if (msg.version() >= 11 && HasToken(msg[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::const_buffer b(kContinue.data(), kContinue.size());
          if (co_await Send(std::span<const asio::const_buffer>(&b, 1))) co_return false;
        }
      }
      error_code ec;
      size_t n = co_await stream_.async_read_some(buf_.prepare(kReadChunk),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      buf_.commit(n);
      // A client that goes away in the middle of a request gets no answer.
      if (ec) co_return false;
    }
  }

  bool FillRequest() {
    auto& msg = parser_.message();
    auto method = msg.method_string();
    req_.method.assign(method.data(), method.size());
    auto target = msg.target();
    req_.target.assign(target.data(), target.size());
    if (!SplitTarget(req_.target, req_.path, req_.raw_query)) return false;
    req_.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req_.headers.Clear();
    for (const auto& f : msg) {
      auto name = f.name_string();
      auto value = f.value();
      req_.headers.Add(std::string_view(name.data(), name.size()),
                       std::string_view(value.data(), value.size()));
    }
    auto host = msg[bhttp::field::host];
    req_.host.assign(host.data(), host.size());
    req_.remote_addr = remote_;
    req_.body.swap(msg.body());
    if (auto len = parser_.content_length()) {
      req_.content_length = *len;
    } else {
      req_.content_length.reset();
    }
    return true;
  }

  // Runs the handler and sends its response; returns whether the
  // connection stays open for another request.
  asio::awaitable<bool> ServeRequest() {
    auto& msg = parser_.message();
    writer_.Reset(msg.method() == bhttp::verb::head, msg.version() < 11, msg.keep_alive());
    // One cancellable context serves every request of the connection: it is
    // cancelled only when the client goes away, which ends the connection.
    if (!cancel_ || conn_ctx_.Done()) {
      auto [ctx, cancel] = Context::Background().WithCancel();
      conn_ctx_ = std::move(ctx);
      cancel_ = std::move(cancel);
    }
    req_.ctx = conn_ctx_;
    std::string failure;
    {
      util::TaskScope task;
      const uint64_t seq = ++requests_;
      if (buf_.size() == 0) {
        // Nothing of a next request is here: once the handler waits for
        // something, read to notice a client that goes away. A handler that
        // ends without waiting needs no read. Pipelined bytes already in
        // buf_ show a client that is still there, and stay first in line.
        asio::post(stream_.get_executor(), [self = this->shared_from_this(), seq] {
          if (self->requests_ == seq && !self->flags_.handler_done) self->WatchClient();
        });
      }
      co_await RunHandler(failure);
      if (flags_.watching) {
        // The read ends with the handler; its completion (aborted, or bytes
        // of the next request) runs before this coroutine goes on.
        error_code ignored;
        Socket().cancel(ignored);
        while (flags_.watching) co_await asio::post(stream_.get_executor(), asio::use_awaitable);
      }
    }
    req_.ctx = Context();
    if (req_.body.capacity() > kKeptBuffer) {
      released_ += req_.body.capacity();
      std::string().swap(req_.body);
    }
    if (!failure.empty()) {
      log::Logger::WithFields(false, "http", "")
          .Errorf("http: handler for %v %v from %v ended by an exception: %v", req_.method,
                  req_.target, remote_, failure);
      co_return false;
    }
    bool reuse = co_await writer_.Finish();
    co_return reuse && !flags_.client_gone;
  }

  asio::awaitable<void> RunHandler(std::string& failure) {
    flags_.handler_done = false;
    try {
      co_await state_->handler()(writer_, req_);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    flags_.handler_done = true;
  }

  // Reads once while the handler runs. Bytes that arrive stay in buf_ for
  // the next request; an error or end of input while the handler still
  // runs means the client went away, and cancels the request's context.
  // ServeRequest ends the read when the handler ends.
  void WatchClient() {
    flags_.watching = true;
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = this->shared_from_this()](const error_code& ec, size_t n) {
                              self->flags_.watching = false;
                              self->buf_.commit(n);
                              if (ec && !self->flags_.handler_done && !self->ended_) {
                                self->flags_.client_gone = true;
                                self->cancel_();
                              }
                            });
  }

  // Answers in the plain-text error form and closes the connection.
  asio::awaitable<void> ReplyPlain(int status, std::string_view msg) {
    writer_.Reset(false, false, false);
    co_await ReplyError(writer_, status, msg);
    (void)co_await writer_.Finish();
    co_await CloseGracefully();
  }

  asio::awaitable<void> CloseGracefully() {
    flags_.idle = true;  // a shutdown may cut the linger short
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || flags_.client_gone) co_return;
    co_await Linger(Socket());
  }

  std::shared_ptr<ServerState> state_;
  Stream stream_;
  ConnectionWriter writer_;
  std::string remote_;
  uint64_t key_ = 0;
  beast::flat_buffer buf_;
  size_t released_ = 0;  // bytes freed since the last ReleaseMemory
  RequestParser parser_;
  Request req_;
  Context conn_ctx_;              // requests' context, made at the first
  std::function<void()> cancel_;  // cancels conn_ctx_
  RequestFlags flags_;
  uint64_t requests_ = 0;  // requests served, counting the one in flight
  bool ended_ = false;     // Serve returned
  // Closes the connection when a deadline passes; only with a time-out set.
  std::optional<asio::steady_timer> watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();       // header or idle
  Clock::time_point send_deadline_ = Clock::time_point::max();  // of the write in flight
  const char* armed_for_ = "";                                  // why deadline_ was set
};

}  // namespace

void StartConnection(std::shared_ptr<ServerState> state, tcp::socket socket) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : EndpointText(peer);
  socket.set_option(tcp::no_delay(true), ec);
  auto ex = socket.get_executor();
  if (auto tls = state->tls()) {
    // The stream keeps its own reference to the OpenSSL context, so a
    // reload that replaces `tls` does not touch this connection.
    using TLSStream = asio::ssl::stream<tcp::socket>;
    auto conn = std::make_shared<Connection<TLSStream>>(
        std::move(state), TLSStream(std::move(socket), *tls), std::move(remote));
    conn->set_key(conn->state()->Add(conn));
    asio::co_spawn(ex, Connection<TLSStream>::Run(std::move(conn)), asio::detached);
  } else {
    auto conn = std::make_shared<Connection<tcp::socket>>(std::move(state), std::move(socket),
                                                          std::move(remote));
    conn->set_key(conn->state()->Add(conn));
    asio::co_spawn(ex, Connection<tcp::socket>::Run(std::move(conn)), asio::detached);
  }
}

}  // namespace nalu::http
