// A fixed set of io_contexts, each run by exactly one thread of its own:
// the shape the server wants for its connections (one connection lives on
// one context, so it needs no strand).
//
// Each context carries a work guard, so it keeps running while idle until
// Stop. Thread-safety: io, contexts and Stop may be called from any
// thread; Start and Join from the owning thread only.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace nalu::http {

class IoPool {
 public:
  // `size` contexts (at least one), created with concurrency hint 1.
  explicit IoPool(unsigned size);
  // Stops and joins the threads if that was not done.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts one thread per context.
  void Start();
  // Makes every context's run return soon; pending handlers are dropped.
  void Stop();
  // Waits for the threads that Start began.
  void Join();

  size_t size() const { return contexts_.size(); }
  // The i-th context (0 <= i < size()).
  boost::asio::io_context& io(size_t i) { return *contexts_[i]; }
  // All contexts, in order; what http::Server takes as its workers.
  std::vector<boost::asio::io_context*> contexts() const;

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace nalu::http
