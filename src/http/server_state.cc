/*
 * Keeps the registry of connections and the TLS context under one mutex. Remove and BeginShutdown
 * both check, while holding it, whether shutdown has begun and the registry is empty, so the
 * signal goes out whichever of the two comes last.
 */
#include "http/server_state.h"

namespace nalu::http {

namespace asio = boost::asio;
using boost::system::error_code;

uint64_t ServerState::Add(std::weak_ptr<ConnectionBase> conn) {
  MutexLock lock(mu_);
  // Keys start at 1 and are not reused, so a late Remove cannot erase a newer connection.
  uint64_t key = ++next_key_;
  conns_.emplace(key, std::move(conn));
  return key;
}

std::shared_ptr<asio::ssl::context> ServerState::tls() {
  MutexLock lock(mu_);
  return tls_;
}

void ServerState::set_tls(std::shared_ptr<asio::ssl::context> tls) {
  MutexLock lock(mu_);
  tls_ = std::move(tls);
}

void ServerState::set_all_closed_signal(AllClosedSignal* signal) {
  MutexLock lock(mu_);
  all_closed_ = signal;
}

void ServerState::SignalIfAllClosed() {
  // A full channel already holds the message.
  if (all_closed_ != nullptr && conns_.empty() && shutting_down_.load(std::memory_order_relaxed))
    (void)all_closed_->try_send(error_code());
}

void ServerState::Remove(uint64_t key) {
  MutexLock lock(mu_);
  conns_.erase(key);
  SignalIfAllClosed();
}

std::vector<std::shared_ptr<ConnectionBase>> ServerState::BeginShutdown() {
  MutexLock lock(mu_);
  // Must precede the check below, which reads it.
  shutting_down_.store(true, std::memory_order_release);
  SignalIfAllClosed();
  std::vector<std::shared_ptr<ConnectionBase>> out;
  out.reserve(conns_.size());
  // A connection already being destroyed fails to lock and is left out.
  for (auto& [key, weak] : conns_)
    if (auto c = weak.lock()) out.push_back(std::move(c));
  return out;
}

size_t ServerState::Count() {
  MutexLock lock(mu_);
  return conns_.size();
}

}  // namespace nalu::http
