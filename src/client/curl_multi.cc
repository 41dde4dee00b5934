#include "client/curl_multi.h"

#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "client/transfer.h"

namespace nalu::client::internal {

namespace {

// Idle connections kept in the multi handle's pool.
constexpr long kMaxIdleConnections = 100;

void CurlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "curl_global_init: %s\n", curl_easy_strerror(rc));
    std::abort();
  }
}

}  // namespace

CurlMulti::CurlMulti(boost::asio::io_context& io)
    : boost::asio::io_context::service(io), strand_(io.get_executor()), timer_(strand_) {
  CurlGlobalInit();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    std::fprintf(stderr, "curl_multi_init failed\n");
    std::abort();
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
}

CurlMulti::~CurlMulti() { shutdown(); }

void CurlMulti::shutdown() {
  if (multi_ == nullptr) return;
  for (auto& [easy, t] : running_) {
    curl_multi_remove_handle(multi_, easy);
    t->Detached();
  }
  running_.clear();
  for (auto& [fd, s] : sockets_) s->sd.release();
  sockets_.clear();
  timer_.cancel();
  // Closes the pooled connections through CloseSocket.
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

void CurlMulti::Add(std::shared_ptr<Transfer> t) {
  CURL* easy = t->easy();
  running_.emplace(easy, t);
  CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) {
    running_.erase(easy);
    t->Finished(CURLE_FAILED_INIT, curl_multi_strerror(rc));
  }
}

bool CurlMulti::Remove(Transfer* t) {
  auto it = running_.find(t->easy());
  if (it == running_.end()) return false;
  std::shared_ptr<Transfer> keep = std::move(it->second);
  running_.erase(it);
  curl_multi_remove_handle(multi_, t->easy());
  return true;
}

void CurlMulti::CheckDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = running_.find(msg->easy_handle);
    if (it == running_.end()) continue;
    std::shared_ptr<Transfer> t = std::move(it->second);
    CURLcode code = msg->data.result;  // msg is invalid after remove_handle
    running_.erase(it);
    curl_multi_remove_handle(multi_, t->easy());
    t->Finished(code, nullptr);
  }
}

int CurlMulti::OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<CurlMulti*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->Forget(fd);
    return 0;
  }
  auto& s = self->sockets_[fd];
  if (!s) {
    s = std::make_unique<Socket>(self->strand_);
    s->gen = ++self->next_gen_;
    boost::system::error_code ec;
    s->sd.assign(fd, ec);
    if (ec) {
      // Not pollable: let curl find out by trying the socket.
      self->sockets_.erase(fd);
      boost::asio::post(self->strand_,
                        [self, fd] { self->Action(fd, CURL_CSELECT_IN | CURL_CSELECT_OUT); });
      return 0;
    }
  }
  s->want = what;
  self->Arm(fd);
  return 0;
}

void CurlMulti::Arm(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  Socket& s = *it->second;
  using boost::asio::posix::stream_descriptor;
  if ((s.want & CURL_POLL_IN) && !s.reading) {
    s.reading = true;
    s.sd.async_wait(stream_descriptor::wait_read,
                    boost::asio::bind_executor(strand_, [this, fd, gen = s.gen](auto ec) {
                      Ready(fd, gen, CURL_CSELECT_IN, ec);
                    }));
  }
  if ((s.want & CURL_POLL_OUT) && !s.writing) {
    s.writing = true;
    s.sd.async_wait(stream_descriptor::wait_write,
                    boost::asio::bind_executor(strand_, [this, fd, gen = s.gen](auto ec) {
                      Ready(fd, gen, CURL_CSELECT_OUT, ec);
                    }));
  }
}

void CurlMulti::Ready(curl_socket_t fd, uint64_t gen, int dir,
                      const boost::system::error_code& ec) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end() || it->second->gen != gen) return;  // released meanwhile
  Socket& s = *it->second;
  (dir == CURL_CSELECT_IN ? s.reading : s.writing) = false;
  if (ec == boost::asio::error::operation_aborted) return;
  const int wanted = dir == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (ec) {
    Action(fd, CURL_CSELECT_ERR);
  } else if (s.want & wanted) {
    Action(fd, dir);
  }
  Arm(fd);  // again, if curl still wants it
}

void CurlMulti::Action(curl_socket_t fd, int ev) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, ev, &running);
  CheckDone();
}

void CurlMulti::Forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  // Deregisters from the reactor (and cancels the waits) without closing.
  it->second->sd.release();
  sockets_.erase(it);
}

int CurlMulti::OnTimer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<CurlMulti*>(userp);
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait(boost::asio::bind_executor(self->strand_, [self](auto ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    self->Action(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

int CurlMulti::CloseSocket(void* clientp, curl_socket_t fd) {
  static_cast<CurlMulti*>(clientp)->Forget(fd);
  return ::close(fd);
}

}  // namespace nalu::client::internal
