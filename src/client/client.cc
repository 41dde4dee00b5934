#include "client/client.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "client/curl_multi.h"
#include "client/transfer.h"
#include "client/waiter.h"
#include "util/ascii.h"
#include "util/logging.h"

namespace nalu::client {

namespace {

using boost::asio::awaitable;
using internal::Transfer;
using internal::Waiter;

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<internal::ClientShared*>(userp)->share_locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* userp) {
  static_cast<internal::ClientShared*>(userp)->share_locks[data].unlock();
}

// Runs `op` on `io` from the calling thread until it is done.
template <class T>
Result<T> RunOn(boost::asio::io_context& io, awaitable<Result<T>> op) {
  std::optional<Result<T>> out;
  boost::asio::co_spawn(
      io,
      [](awaitable<Result<T>> op, std::optional<Result<T>>& out) -> awaitable<void> {
        out.emplace(co_await std::move(op));
      }(std::move(op), out),
      boost::asio::detached);
  io.restart();
  while (!out) {
    if (io.run_one() == 0 && !out) return Error("the HTTP client stalled with nothing to wait for");
  }
  return std::move(*out);
}

// The io_context behind a coroutine's executor, or null.
boost::asio::io_context* IoContextOf(const boost::asio::any_io_executor& ex) {
  using Plain = boost::asio::io_context::executor_type;
  if (const Plain* p = ex.target<Plain>()) return &p->context();
  if (const auto* s = ex.target<boost::asio::strand<Plain>>())
    return &s->get_inner_executor().context();
  return nullptr;
}

// Starts `t` on `multi`; built outside the coroutine (g++ 12 loses lambda
// captures inside coroutines).
auto StartOn(std::shared_ptr<Transfer> t, internal::CurlMulti* multi) {
  return [t = std::move(t), multi](Waiter<Response> w) mutable { t->Start(multi, std::move(w)); };
}

auto ReadOn(std::shared_ptr<Transfer> t, std::span<char> buffer) {
  return [t = std::move(t), buffer](Waiter<size_t> w) mutable { t->Read(buffer, std::move(w)); };
}

}  // namespace

// ---- TimeoutReader -------------------------------------------------------

TimeoutReader::TimeoutReader(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

TimeoutReader& TimeoutReader::operator=(TimeoutReader&& other) noexcept {
  if (this != &other) {
    (void)Close();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

TimeoutReader::~TimeoutReader() { (void)Close(); }

awaitable<Result<size_t>> TimeoutReader::Read(std::span<char> buffer) {
  if (!transfer_) co_return Error("EOF", ErrorKind::kEndOfInput);
  co_return co_await internal::OnStrand<size_t>(transfer_->strand(), ReadOn(transfer_, buffer));
}

awaitable<Result<std::string>> TimeoutReader::ReadAll(size_t limit) {
  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    Result<size_t> n = co_await Read(chunk);
    if (!n.ok()) {
      if (IsEndOfBody(n.error())) co_return out;
      co_return n.error();
    }
    if (out.size() + *n > limit)
      co_return Error("reply body longer than " + std::to_string(limit) + " bytes");
    out.append(chunk.data(), *n);
  }
}

Status TimeoutReader::Close() {
  if (transfer_ && transfer_->RequestClose()) {
    std::shared_ptr<Transfer> t = transfer_;
    boost::asio::post(t->strand(), [t] { t->Close(); });
  }
  return {};
}

bool IsEndOfBody(const Error& e) {
  return e.kind() == ErrorKind::kEndOfInput && e.message() == "EOF";
}

std::string_view Response::Header(std::string_view name) const {
  const std::string want = util::Lower(name);
  for (const auto& [k, v] : headers)
    if (util::Lower(k) == want) return v;
  return {};
}

// ---- HTTPClient ------------------------------------------------------------

HTTPClient::HTTPClient(ClientOptions options)
    : options_(std::move(options)), shared_(std::make_shared<internal::ClientShared>()) {
  shared_->options = options_;
  if (options_.cookie_jar) {
    shared_->share = curl_share_init();
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &LockShare);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  }
  log::Logger logger = log::Logger::WithFields(false, "init", "");
  if (!options_.proxy.http_proxy.empty())
    logger.Infof("using http proxy: %v", RedactedProxyURL(options_.proxy.http_proxy));
  if (!options_.proxy.https_proxy.empty())
    logger.Infof("using https proxy: %v", RedactedProxyURL(options_.proxy.https_proxy));
}

HTTPClient::~HTTPClient() = default;

awaitable<Result<Response>> HTTPClient::Do(Request request) {
  boost::asio::io_context* io = IoContextOf(co_await boost::asio::this_coro::executor);
  if (io == nullptr) co_return Error("the HTTP client needs an io_context executor");
  internal::CurlMulti* multi = &boost::asio::use_service<internal::CurlMulti>(*io);
  Result<std::shared_ptr<Transfer>> t = Transfer::New(shared_, std::move(request));
  if (!t.ok()) co_return t.error();
  co_return co_await internal::OnStrand<Response>(multi->strand(), StartOn(*t, multi));
}

std::shared_ptr<HTTPClient> NewHTTPClientNoJar(bool skip_verify) {
  ClientOptions o;
  o.skip_verify = skip_verify;
  o.proxy = ProxyConfig::FromEnvironment();
  o.metrics = ClientMetrics::Process();
  return std::make_shared<HTTPClient>(std::move(o));
}

std::shared_ptr<HTTPClient> NewHTTPClient(bool skip_verify) {
  ClientOptions o;
  o.skip_verify = skip_verify;
  o.cookie_jar = true;
  o.proxy = ProxyConfig::FromEnvironment();
  o.metrics = ClientMetrics::Process();
  return std::make_shared<HTTPClient>(std::move(o));
}

// ---- SyncClient ------------------------------------------------------------

SyncClient::SyncClient(std::shared_ptr<HTTPClient> client)
    : client_(std::move(client)), io_(std::make_shared<boost::asio::io_context>(1)) {}

Result<SyncClient::SyncResponse> SyncClient::Do(Request request) {
  Result<Response> r = RunOn(*io_, client_->Do(std::move(request)));
  if (!r.ok()) return r.error();
  SyncResponse out;
  out.status = r->status;
  out.headers = std::move(r->headers);
  out.body.io_ = io_;
  out.body.reader_ = std::move(r->body);
  return out;
}

Result<size_t> SyncClient::Body::Read(std::span<char> buffer) {
  if (reader_.empty()) return Error("EOF", ErrorKind::kEndOfInput);
  return RunOn(*io_, reader_.Read(buffer));
}

Result<std::string> SyncClient::Body::ReadAll(size_t limit) {
  if (reader_.empty()) return std::string();
  return RunOn(*io_, reader_.ReadAll(limit));
}

}  // namespace nalu::client
