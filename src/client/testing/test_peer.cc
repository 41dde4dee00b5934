/*
 * Runs a scripted server on loopback: one thread accepts, and each connection gets its own thread
 * that does the TLS handshake, if a certificate was given, and then runs the script on a Conn.
 * Stopping is one byte written to a pipe and never read back, so the read end stays ready and ends
 * each wait that polls it. Request heads and thread handles are shared between threads under mu_.
 */
#include "client/testing/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace nalu::client::testing {

TestCertificate TestCertificate::Make() {
  TestCertificate c;
  c.dir = std::make_shared<const nalu::testing::TempDir>("client-cert");
  std::string cert = c.dir->path() + "/cert.pem", key = c.dir->path() + "/key.pem";
  // The address goes into subjectAltName as an IP entry because TLS clients match an IP host
  // against that, not against the CN.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    c.cert = cert;
    c.key = key;
  }
  return c;
}

TestPeer::TestPeer(Script script, const TestCertificate* cert) : script_(std::move(script)) {
  if (cert) {
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(tls_, cert->cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(tls_, cert->key.c_str(), SSL_FILETYPE_PEM);
  }
  if (pipe(stop_pipe_) != 0) std::abort();
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so bind lets the kernel pick a free one and getsockname reads it
  // back into `a`.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port_ = ntohs(a.sin_port);
  // Started last, since AcceptLoop uses the pipe, the listening socket and tls_ at once and
  // without a lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestPeer::~TestPeer() {
  char c = 1;
  (void)!write(stop_pipe_[1], &c, 1);
  // The acceptor is joined first: after that nothing can add to threads_, so the swap below
  // catches every connection thread.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    // The joins run without mu_, because a script may still be in ReadRequest, which takes mu_ to
    // record its head; joining under the lock could deadlock.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  if (tls_) SSL_CTX_free(tls_);
}

std::string TestPeer::Origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> TestPeer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool TestPeer::Stopping() const {
  pollfd p{stop_pipe_[0], POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void TestPeer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    std::lock_guard lock(mu_);
    // The handle stays in threads_ after its script has returned; only the destructor joins it.
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestPeer::Serve(int fd) {
  Conn c;
  c.peer_ = this;
  c.fd_ = fd;
  bool ok = true;
  if (tls_) {
    c.ssl_ = SSL_new(tls_);
    SSL_set_fd(c.ssl_, fd);
    // A failed handshake skips the script, but the connection has already been counted in
    // connections_.
    ok = SSL_accept(c.ssl_) == 1;
  }
  if (ok) script_(c);
  if (c.ssl_) {
    // SSL_shutdown is only for a completed handshake. SSL_set_fd does not hand over the
    // descriptor, so it is closed separately below.
    if (ok) SSL_shutdown(c.ssl_);
    SSL_free(c.ssl_);
  }
  close(fd);
}

bool TestPeer::Conn::Fill() {
  char buf[16384];
  // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling for
  // them could block forever.
  if (!(ssl_ && SSL_pending(ssl_) > 0)) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {peer_->stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || p[1].revents) return false;
  }
  ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  in_.append(buf, size_t(n));
  return true;
}

bool TestPeer::Conn::ReadRequest(std::string* head, std::string* body) {
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return false;
  // Bytes past the blank line stay in in_, so a body or a next request that came in the same read
  // is not lost.
  std::string h = in_.substr(0, end + 4);
  in_.erase(0, end + 4);
  size_t length = 0;
  for (size_t pos = 0; (pos = h.find("\r\n", pos)) != std::string::npos;) {
    // Stepping past the line end skips the request line and puts pos at a header name. For
    // "Content-Length: 5" the number is parsed 15 characters on, giving 5; without the header the
    // length stays 0.
    pos += 2;
    if (strncasecmp(h.c_str() + pos, "content-length:", 15) == 0)
      length = std::strtoul(h.c_str() + pos + 15, nullptr, 10);
  }
  // A client that waits for "100 Continue" gets it before the body.
  if (length > 0 && h.find("100-continue") != std::string::npos && in_.empty())
    Write("HTTP/1.1 100 Continue\r\n\r\n");
  while (in_.size() < length)
    if (!Fill()) return false;
  if (body) *body = in_.substr(0, length);
  in_.erase(0, length);
  {
    // A head is recorded only once its whole body has arrived; a request cut short leaves no
    // entry.
    std::lock_guard lock(peer_->mu_);
    peer_->requests_.push_back(h);
  }
  if (head) *head = std::move(h);
  return true;
}

bool TestPeer::Conn::Write(std::string_view data) {
  while (!data.empty()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a send to a
    // closed plain connection into an error instead of SIGPIPE.
    ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), int(data.size()))
                     : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

bool TestPeer::Conn::Sleep(std::chrono::milliseconds d) {
  pollfd p{peer_->stop_pipe_[0], POLLIN, 0};
  // poll serves as the timer: 0 means the time ran out, and anything else, such as the stop byte,
  // gives false.
  return poll(&p, 1, int(d.count())) == 0;
}

void TestPeer::Conn::Hold() {
  while (Sleep(std::chrono::milliseconds(1000))) {
  }
}

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { close(fd_); }

}  // namespace nalu::client::testing
