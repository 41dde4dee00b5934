/*
 * Carries one HTTP request through libcurl and hands its reply to asynchronous waiters. New checks
 * the request and prepares the easy handle, Start gives it to the multi, and curl's callbacks then
 * parse headers and fill a body buffer. The reply waiter completes at the end of the headers,
 * while Read queues reads that ServeReads feeds from the buffer. Success, failure, cancellation
 * and timeouts all meet in End, which acts once. Timers and cancellation are brought onto the
 * multi's strand, since the state shared with the callbacks has no lock here.
 */
#include "client/transfer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>

#include "observe/metrics/exemplars.h"
#include "observe/metrics/instrumented_handler.h"
#include "util/ascii.h"
#include "util/format.h"

namespace nalu::client::internal {

namespace {

// Reply bytes buffered ahead of the reader before curl is paused.
constexpr size_t kMaxBuffered = 256 * 1024;
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
// Ninety minutes; curl does not reuse a connection that has been idle for longer.
constexpr long kIdleConnectionSeconds = 5400;
constexpr long kExpectContinueMs = 1000;

// The normal end of a body is an error value too. A truncated reply has the same kind, so only the
// message tells the two apart.
Error EndOfBody() { return Error("EOF", ErrorKind::kEndOfInput); }

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Header values may hold any byte but CR, LF and NUL.
bool IsFieldValue(std::string_view s) {
  // The length is given because the literal holds a NUL, which would otherwise end the set after
  // CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Blanks around a header value, and the line end of a received header line.
constexpr std::string_view kFieldBlanks = " \t\r\n";

bool HasHeader(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return util::EqualFold(kv.first, name); });
}

bool IsIPLiteral(std::string_view host) {
  // URL hosts carry IPv6 addresses in brackets, which make_address rejects: "[::1]" is tested as
  // "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ErrorKind::kConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return ErrorKind::kEndOfInput;
    default:
      return ErrorKind::kOther;
  }
}

const tracing::Tracer& ClientTracer() {
  static const tracing::Tracer tracer("nalu-usage-server/http-client");
  return tracer;
}

}  // namespace

ClientShared::~ClientShared() {
  if (share) curl_share_cleanup(share);
}

Transfer::Transfer(std::shared_ptr<ClientShared> client, Request request)
    : client_(std::move(client)), request_(std::move(request)) {}

Transfer::~Transfer() {
  // The easy handle goes first: curl reads the header list without copying it, and refuses to free
  // a share that a handle still uses. client_, which keeps that share alive, is released only
  // after this body.
  if (easy_) curl_easy_cleanup(easy_);
  if (header_list_) curl_slist_free_all(header_list_);
}

Result<std::shared_ptr<Transfer>> Transfer::New(std::shared_ptr<ClientShared> client,
                                                Request request) {
  if (request.method.empty()) request.method = "GET";
  if (!IsToken(request.method))
    return Error("invalid method " + QuoteText(request.method), ErrorKind::kInvalidInput);
  auto parsed = boost::urls::parse_absolute_uri(request.url);
  if (!parsed)
    return Error("parse " + QuoteText(request.url) + ": " + parsed.error().message(),
                 ErrorKind::kInvalidInput);
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  if (url.scheme() != "http" && url.scheme() != "https")
    return Error("unsupported protocol scheme " + QuoteText(url.scheme()),
                 ErrorKind::kInvalidInput);
  if (url.encoded_host().empty()) return Error("no Host in request URL", ErrorKind::kInvalidInput);
  // curl sends header lines as given, so a line break inside a name or value would start another
  // header.
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name))
      return Error("invalid header field name " + QuoteText(name), ErrorKind::kInvalidInput);
    if (!IsFieldValue(value))
      return Error("invalid header field value for " + QuoteText(name), ErrorKind::kInvalidInput);
  }

  std::shared_ptr<Transfer> t(new Transfer(std::move(client), std::move(request)));
  t->host_port_ = std::string(url.encoded_host_and_port());
  const uint16_t port = url.has_port() ? url.port_number() : (url.scheme() == "https" ? 443 : 80);
  std::string host(url.encoded_host());
  if (url.host_type() == boost::urls::host_type::ipv6) host = host.substr(1, host.size() - 2);
  t->proxy_ = t->client_->options.proxy.ProxyFor(url.scheme(), host, port);
  // Only this copy loses the password: errors and spans show it, while request_.url keeps the real
  // one for curl to log in with.
  if (url.has_password()) url.set_password("xxxxx");
  t->redacted_url_ = std::string(url.buffer());
  // The host that matters is the one connected to. With a proxy that is the proxy's host, and a
  // literal address there means no DNS events.
  if (t->proxy_.empty()) {
    t->connect_host_is_ip_ = IsIPLiteral(host);
  } else if (auto p = boost::urls::parse_uri(t->proxy_)) {
    t->connect_host_is_ip_ = IsIPLiteral(p->encoded_host());
  }
  if (Status s = t->Setup(); !s.ok()) return s.error();
  return t;
}

Status Transfer::Setup() {
  easy_ = curl_easy_init();
  if (!easy_) return Error("curl_easy_init failed");
  const ClientOptions& o = client_->options;
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  // curl writes into errbuf_ for as long as the handle lives, so the buffer has to be a member, as
  // `this` has to stay put for the callbacks.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  // Keeps curl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Our own proxy choice; "" keeps curl from reading the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Without this the proxy's answer to CONNECT would reach OnHeader and pass for the reply's
  // status and headers.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  if (o.skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (client_->share) {
    curl_easy_setopt(e, CURLOPT_SHARE, client_->share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
  }

  const std::string& m = request_.method;
  const bool has_body = !request_.body.empty();
  if (m == "HEAD") {
    // Tells curl not to wait for a body, although a HEAD reply may announce a Content-Length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body || m == "POST" || m == "PUT" || m == "PATCH") {
    // The explicit size lets a body hold NUL bytes and makes an empty POST send a length of 0.
    // curl does not copy the bytes, so request_.body must not change while the handle is in use.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
    // POSTFIELDS selects POST, and this replaces just the method word: a GET with a body still
    // goes out as GET.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Only the caller's headers: curl's own Accept, Expect and form
  // Content-Type are left out unless the caller set them.
  auto add = [this](const std::string& line) {
    // On failure curl returns null and leaves the list as it was, so the old head is kept for the
    // destructor to free.
    curl_slist* l = curl_slist_append(header_list_, line.c_str());
    if (l) header_list_ = l;
    return l != nullptr;
  };
  bool ok = true;
  for (const auto& [name, value] : request_.headers) {
    // In curl's notation "X-A;" sends X-A with an empty value, whereas "X-A:" removes the header.
    // The additions after the loop use the second form.
    ok &= add(value.empty() ? name + ";" : name + ": " + value);
    if (util::EqualFold(name, "Expect") &&
        util::EqualFold(util::Trim(value, kFieldBlanks), "100-continue") && has_body)
      expect_continue_ = true;
  }
  if (!HasHeader(request_.headers, "Accept")) ok &= add("Accept:");
  if (!HasHeader(request_.headers, "Expect")) ok &= add("Expect:");
  if (!HasHeader(request_.headers, "Content-Type")) ok &= add("Content-Type:");
  if (!ok) return Error("out of memory building request headers");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // The debug stream tells when the request headers and body went out.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &Transfer::OnResolverStart);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  // The data pointer for this callback is set in Start, where the multi is first known.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::CloseSocket);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  return {};
}

void Transfer::Start(CurlMulti* multi, Waiter<Response> w) {
  multi_ = multi;
  strand_.emplace(multi->strand());
  // The strand and the waiter are in place before anything below can call End, which completes the
  // waiter.
  reply_waiter_.emplace(std::move(w));
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, multi);
  start_ = Clock::now();
  auto [ctx, span] = ClientTracer().Start(request_.ctx, request_.method + " " + host_port_);
  span_ctx_ = ctx;
  span_ = span;
  if (span_.IsRecording()) {
    span_.SetAttribute("http.method", request_.method);
    span_.SetAttribute("http.url", redacted_url_);
  }
  client_->options.metrics->inflight->WithLabelValues({}).Inc();
  // Remembers the increment, so that EndRequest takes it back exactly once.
  inflight_ = true;

  // A context that is already cancelled or expired ends here without reaching the multi; the
  // caller still gets its error through the waiter.
  if (request_.ctx.Done()) {
    End(request_.ctx.Err().error());
    return;
  }
  std::weak_ptr<Transfer> weak = weak_from_this();
  // The callback may run on the cancelling thread, so it only posts to the strand. The weak
  // pointer keeps a registration from prolonging the transfer's life.
  cancel_reg_ = request_.ctx.OnCancel([weak, strand = *strand_] {
    boost::asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->Fail(CancelledError());
    });
  });
  if (auto deadline = request_.ctx.deadline()) {
    deadline_timer_ = std::make_unique<boost::asio::steady_timer>(*strand_, *deadline);
    deadline_timer_->async_wait(
        boost::asio::bind_executor(*strand_, [weak](const boost::system::error_code& ec) {
          if (ec == boost::asio::error::operation_aborted) return;
          if (auto t = weak.lock()) t->Fail(DeadlineError());
        }));
  }
  // Abort removes the transfer from the multi only while this is set.
  running_ = true;
  multi_->Add(shared_from_this());
}

void Transfer::Detached() {
  running_ = false;
  // Cleared before End, so that nothing called from there, nor a task posted earlier, reaches into
  // the multi again.
  multi_ = nullptr;
  End(Error("the client's io_context has shut down"));
}

void Transfer::Finished(CURLcode code, const char* detail) {
  running_ = false;
  if (code == CURLE_OK) {
    End(std::nullopt);
  } else {
    End(TransferError(code, detail));
  }
}

Error Transfer::TransferError(CURLcode code, const char* detail) const {
  // Takes the most specific text at hand: the caller's detail, then what curl wrote to errbuf_,
  // then the general text for the code.
  std::string what = detail ? detail : errbuf_[0] ? errbuf_ : curl_easy_strerror(code);
  return Error(request_.method + " " + QuoteText(redacted_url_) + ": " + what, KindOf(code));
}

void Transfer::Abort() {
  if (running_ && multi_) multi_->Remove(this);
  running_ = false;
}

void Transfer::Fail(Error e) {
  if (finished_) return;
  // Leaving the multi first means that curl makes no more callbacks for a transfer that has ended.
  Abort();
  End(std::move(e));
}

void Transfer::End(std::optional<Error> err) {
  if (finished_) return;
  // Set before anything else, so a late timer, a cancellation or a nested call finds the work done
  // and returns.
  finished_ = true;
  cancel_reg_.Reset();
  if (tls_timer_) tls_timer_->cancel();
  if (deadline_timer_) deadline_timer_->cancel();
  // Last chance to report phases that curl has timed. The two blocks below then close a lookup or
  // a request write that was begun, so neither start event is left without its end.
  ConnectionTimings();
  if (dns_started_ && !dns_done_) {
    dns_done_ = true;
    Event(event::kDNSDone);
  }
  if (wrote_headers_ && !wrote_request_) {
    wrote_request_ = true;
    Event(event::kWroteRequest);
  }
  if (!headers_done_) {
    // A clean end after a status line but without the blank line still counts as a reply. With no
    // status there is nothing to deliver, and the waiter gets an error.
    if (!err && status_ != 0) {
      HeadersDone();
    } else {
      Error e = err ? *err
                    : Error(request_.method + " " + QuoteText(redacted_url_) +
                                ": reply ended before its headers",
                            ErrorKind::kEndOfInput);
      EndRequest(std::nullopt, &e);
      // The exchange empties the member before Complete runs, so the waiter cannot be completed
      // twice.
      if (reply_waiter_) std::exchange(reply_waiter_, std::nullopt)->Complete(e);
      return;
    }
  }
  // After the headers an error can only reach the caller through a read, and ServeReads hands out
  // the buffered bytes before it.
  if (err) final_error_ = std::move(err);
  ServeReads();
}

// ---- Reply headers -------------------------------------------------------

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  // Each path returns the full length, because curl treats any other count as a failed write and
  // ends the transfer.
  const size_t len = size * n;
  std::string_view line(data, len);
  if (!t->first_byte_) {
    t->first_byte_ = true;
    t->ConnectionTimings();
    t->Event(event::kFirstResponseByte);
  }
  if (t->headers_done_) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new block and drops what an interim reply left: after 100 and then
    // 200, only the headers of the 200 remain.
    t->status_ = 0;
    t->headers_.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      // "HTTP/1.1 200 OK" goes 2, 20, 200. A character that is no digit makes the value negative,
      // and later digits keep it so: "x99" goes -1000, -9991, -99901 and ends as status 0.
      for (char c : line.substr(sp + 1, 3))
        code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
      t->status_ = code > 0 ? code : 0;
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line of an interim reply does not end the headers, as the real status line is
    // still to come. 101 is final, since the connection changes protocol after it.
    if (t->status_ >= 100 && t->status_ < 200 && t->status_ != 101) {
      if (t->status_ == 100) t->Event(event::kGot100Continue);
      return len;
    }
    t->HeadersDone();
    return len;
  }
  // A line that starts with a blank continues the previous value: "a" followed by "  b" becomes "a
  // b".
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
    std::string& v = t->headers_.back().second;
    v += ' ';
    v += util::Trim(line, kFieldBlanks);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers_.emplace_back(std::string(line.substr(0, colon)),
                           std::string(util::Trim(line.substr(colon + 1), kFieldBlanks)));
  return len;
}

void Transfer::HeadersDone() {
  headers_done_ = true;
  if (tls_timer_) tls_timer_->cancel();
  // Metrics and span close here, so the recorded duration runs to the end of the headers and
  // leaves out the body.
  EndRequest(status_, nullptr);
  Response r;
  r.status = status_;
  r.headers = headers_;
  const bool no_body = request_.method == "HEAD" || status_ == 204 || status_ == 304 ||
                       (r.Header("Content-Length") == "0" && r.Header("Transfer-Encoding").empty());
  // The reader holds a shared pointer, which keeps the transfer alive while the caller has the
  // body.
  if (!no_body) r.body = TimeoutReader(shared_from_this());
  if (reply_waiter_) std::exchange(reply_waiter_, std::nullopt)->Complete(std::move(r));
}

// ---- Reply body ------------------------------------------------------------

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->reader_done_) return len;  // nobody will read it
  // Pausing takes none of this chunk; curl delivers it again later, so it must not be appended.
  // The check precedes the append, so the buffer can pass the limit by one chunk: 262143 unread
  // bytes plus 16384 give 278527.
  if (t->buffer_.size() - t->buffer_pos_ >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer_.append(data, len);
  t->ServeReads();
  return len;
}

// The memory behind `buffer` must stay valid until the waiter completes, as the copy may happen
// much later.
void Transfer::Read(std::span<char> buffer, Waiter<size_t> w) {
  if (reader_done_) {
    w.Complete(EndOfBody());
    return;
  }
  auto op = std::make_unique<ReadOp>();
  op->id = ++next_read_id_;
  op->buffer = buffer;
  op->waiter.emplace(std::move(w));
  op->queued = !reads_.empty();
  // The clock starts when the read is queued, so time spent behind earlier reads counts too.
  op->timer = std::make_unique<boost::asio::steady_timer>(*strand_, client_->options.chunk_timeout);
  op->timer->async_wait(boost::asio::bind_executor(
      *strand_, [self = shared_from_this(), id = op->id](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted) self->ReadTimeout(id);
      }));
  reads_.push_back(std::move(op));
  ServeReads();
}

// Buffered bytes go out before the outcome. With 10 bytes left, a failed transfer and reads of 8
// bytes, the reads get 8, then 2, then the error, and after that end of body.
void Transfer::ServeReads() {
  while (!reads_.empty()) {
    ReadOp& op = *reads_.front();
    op.queued = false;
    const size_t avail = buffer_.size() - buffer_pos_;
    if (reader_done_) {
      CompleteRead(op, EndOfBody());
    } else if (op.buffer.empty()) {
      CompleteRead(op, size_t{0});
    } else if (avail > 0) {
      const size_t k = std::min(avail, op.buffer.size());
      std::memcpy(op.buffer.data(), buffer_.data() + buffer_pos_, k);
      buffer_pos_ += k;
      if (buffer_pos_ == buffer_.size()) {
        buffer_.clear();
        buffer_pos_ = 0;
      } else if (buffer_pos_ >= kMaxBuffered) {
        // The consumed front is cut off only once it reaches the limit, so the remaining bytes are
        // not moved on every small read.
        buffer_.erase(0, buffer_pos_);
        buffer_pos_ = 0;
      }
      CompleteRead(op, k);
    } else if (finished_) {
      // The final error is given to one read; this flag turns all later ones into end of body.
      reader_done_ = true;
      CompleteRead(op, final_error_ ? *final_error_ : EndOfBody());
    } else {
      break;  // the active read waits for data
    }
    reads_.pop_front();
  }
  if (paused_ && buffer_.size() - buffer_pos_ < kMaxBuffered) Unpause();
}

void Transfer::CompleteRead(ReadOp& op, Result<size_t> r) {
  op.timer->cancel();
  std::exchange(op.waiter, std::nullopt)->Complete(std::move(r));
}

void Transfer::ReadTimeout(uint64_t id) {
  auto it =
      std::find_if(reads_.begin(), reads_.end(), [id](const auto& op) { return op->id == id; });
  // The read completed while its timer's handler was already waiting to run.
  if (it == reads_.end()) return;
  const bool queued = (*it)->queued;
  // One timeout ends the body for good: this read gets the error, and the others get end of body
  // from ServeReads.
  reader_done_ = true;
  CompleteRead(**it, Error(queued ? "timeout queuing write buffer" : "timeout reading chunk",
                           ErrorKind::kTimedOut));
  reads_.erase(it);
  // Nothing will read the rest: let the connection go.
  Abort();
  ServeReads();  // later reads: end of body
  // Ends without an error, because the timed-out read has already been told.
  if (!finished_) End(std::nullopt);
}

void Transfer::Unpause() {
  // After Abort or the end of the transfer the handle must not be resumed; Close and ReadTimeout
  // count on this when they call ServeReads.
  if (!running_) return;
  // Cleared before the call, because OnBody may run inside it and pause again.
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver buffered data at once
  // Resuming can complete the transfer. Posting the check keeps that from being handled in the
  // middle of ServeReads, and multi_ may be null by the time it runs.
  boost::asio::post(*strand_, [self = shared_from_this()] {
    if (self->multi_) self->multi_->CheckDone();
  });
}

void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  reader_done_ = true;
  buffer_.clear();
  buffer_pos_ = 0;
  // Comes before ServeReads, which would otherwise resume a paused transfer now that the buffer is
  // empty.
  Abort();
  ServeReads();
  if (!finished_) End(std::nullopt);
}

// ---- Connection events ---------------------------------------------------

double Transfer::Since() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

double Transfer::CurlTime(CURLINFO info) const {
  // curl reports microseconds, so 1500000 becomes 1.5. Callers take 0 to mean that the phase has
  // not been reached.
  curl_off_t us = 0;
  if (curl_easy_getinfo(easy_, info, &us) != CURLE_OK) return 0;
  return double(us) / 1e6;
}

void Transfer::Event(std::string_view name, double seconds) {
  metrics::Histogram& h = client_->options.metrics->segments->WithLabelValues({host_port_, name});
  metrics::observeWithTrace(h, seconds, span_ctx_.span());
}

// Several callbacks and End call this to look whether curl has timed a phase yet, and the flags
// let each event out once. On a reused connection connecting_ stays false, so no connect event
// appears.
void Transfer::ConnectionTimings() {
  if (connecting_ && !connected_) {
    if (double ct = CurlTime(CURLINFO_CONNECT_TIME_T); ct > 0) {
      connected_ = true;
      Event(event::kConnectDone, ct);
    }
  }
  if (tls_started_ && !tls_done_) {
    if (double at = CurlTime(CURLINFO_APPCONNECT_TIME_T); at > 0) {
      tls_done_ = true;
      Event(event::kTLSHandshakeDone, at);
      if (tls_timer_) tls_timer_->cancel();
    }
  }
}

int Transfer::OnResolverStart(void*, void*, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  // Addresses written as such are not looked up.
  if (!t->connect_host_is_ip_ && !t->dns_started_) {
    t->dns_started_ = true;
    t->Event(event::kDNSStart);
  }
  return 0;
}

curl_socket_t Transfer::OnOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // Opening a socket is the first sign that the lookup is over. curl may open several when it
    // tries more than one address: the lookup ends once, but each attempt reports a connect start.
    if (t->dns_started_ && !t->dns_done_) {
      t->dns_done_ = true;
      double nl = t->CurlTime(CURLINFO_NAMELOOKUP_TIME_T);
      t->Event(event::kDNSDone, nl > 0 ? nl : t->Since());
    }
    t->connecting_ = true;
    t->Event(event::kConnectStart);
  }
  // A failed call returns -1, which curl takes as its bad-socket value and handles as a failed
  // connection.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURLcode Transfer::OnSSLContext(CURL*, void*, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  // curl may set up TLS more than once for a transfer, for example on another attempt; only the
  // first is timed.
  if (t->tls_started_) return CURLE_OK;
  // TLS starts on a connected socket, even when curl has not timed the
  // connection yet.
  t->ConnectionTimings();
  if (t->connecting_ && !t->connected_) {
    t->connected_ = true;
    t->Event(event::kConnectDone);
  }
  t->tls_started_ = true;
  t->Event(event::kTLSHandshakeStart);
  t->tls_timer_ = std::make_unique<boost::asio::steady_timer>(
      *t->strand_, t->client_->options.tls_handshake_timeout);
  t->tls_timer_->async_wait(boost::asio::bind_executor(
      *t->strand_, [weak = t->weak_from_this()](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        auto self = weak.lock();
        // The timer may fire after the handshake but before its cancellation, so both signs of
        // progress are checked before failing.
        if (!self || self->tls_done_ || self->headers_done_) return;
        self->Fail(Error(self->request_.method + " " + QuoteText(self->redacted_url_) +
                             ": TLS handshake timeout",
                         ErrorKind::kTimedOut));
      }));
  return CURLE_OK;
}

int Transfer::OnPrereq(void* userp, char*, char*, int, int) {
  // curl calls this once the connection is ready and before the request goes out, so connect and
  // handshake times are reported ahead of the write events.
  static_cast<Transfer*>(userp)->ConnectionTimings();
  return CURL_PREREQFUNC_OK;
}

int Transfer::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (type == CURLINFO_HEADER_OUT && !t->wrote_headers_) {
    // A tunnel's CONNECT to the proxy is not the request itself.
    if (std::string_view(data, size).starts_with("CONNECT ") && t->request_.method != "CONNECT")
      return 0;
    t->wrote_headers_ = true;
    t->Event(event::kWroteHeaders);
    if (t->expect_continue_) t->Event(event::kWait100Continue);
    if (t->request_.body.empty()) {
      t->wrote_request_ = true;
      t->Event(event::kWroteRequest);
    }
  } else if (type == CURLINFO_DATA_OUT && t->wrote_headers_ && !t->wrote_request_) {
    t->body_sent_ += size;
    // The body may leave in pieces: for 100000 bytes sent as 65536 and 34464, the second piece
    // reaches the size and reports the request as written.
    if (t->body_sent_ >= t->request_.body.size()) {
      t->wrote_request_ = true;
      t->Event(event::kWroteRequest);
    }
  }
  return 0;
}

// ---- Request metrics and span --------------------------------------------

void Transfer::EndRequest(std::optional<int> status, const Error* err) {
  // Callers pass either a status, from HeadersDone, or an error, from End. A request that fails
  // before its headers therefore lowers the in-flight gauge and marks the span, but adds nothing
  // to the duration and request counts.
  ClientMetrics& m = *client_->options.metrics;
  if (inflight_) {
    inflight_ = false;
    m.inflight->WithLabelValues({}).Dec();
  }
  if (status) {
    const std::string code = std::to_string(*status);
    const std::string_view method = metrics::sanitizeMethod(request_.method);
    metrics::observeWithTrace(m.duration->WithLabelValues({code, method}), Since(),
                              span_ctx_.span());
    m.requests->WithLabelValues({code, method}).Inc();
    span_.SetAttribute("http.status_code", int64_t{*status});
    if (*status >= 400) span_.SetStatus(tracing::StatusCode::kError);
  }
  if (err) {
    span_.RecordError(*err);
    span_.SetStatus(tracing::StatusCode::kError, err->message());
  }
  span_.End();
}

}  // namespace nalu::client::internal
