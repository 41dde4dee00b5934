/*
 * Gives each event loop a thread of its own. The constructor makes the loops, Start runs them, and
 * Stop has to come before Join.
 */
#include "http/io_pool.h"

#include <algorithm>

namespace nalu::http {

IoPool::IoPool(unsigned size) {
  size = std::max(1u, size);
  contexts_.reserve(size);
  guards_.reserve(size);
  for (unsigned i = 0; i < size; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without the guard, run would return as soon as a context had no work.
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

IoPool::~IoPool() {
  // Join alone would block, since the guards keep the loops running.
  Stop();
  Join();
}

void IoPool::Start() {
  for (auto& io : contexts_) threads_.emplace_back([ctx = io.get()] { ctx->run(); });
}

void IoPool::Stop() {
  for (auto& io : contexts_) io->stop();
}

void IoPool::Join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::vector<boost::asio::io_context*> IoPool::contexts() const {
  std::vector<boost::asio::io_context*> out;
  out.reserve(contexts_.size());
  for (const auto& io : contexts_) out.push_back(io.get());
  return out;
}

}  // namespace nalu::http
