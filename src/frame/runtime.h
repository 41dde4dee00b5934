// Every thread of the service beside main: created together by one
// Runtime and stopped by it in one written order.
//
//   workers     N threads, one io_context each (http::IoPool): the
//               listener, the connections and their handlers, and the
//               database I/O of the storage's pool
//   updater     one thread running the summary updater's io_context
//   compressor  as many threads as workers, deflating the blocks of
//               exports (each export has at most one block there at a
//               time, so several exports compress at once)
//   cancels     one thread sending PostgreSQL cancel requests
//
// Stop order (Stop; the destructor runs whatever is left of it):
//   0. before Stop, the caller has shut the server down: no request runs,
//      so no export queues another block and no handler uses the backend;
//   1. the compressor runs what is queued and its thread is joined;
//   2. `close_backend` runs: the updater's task ends and the storage's
//      pool closes its connections on the workers, which still run; a
//      statement cancelled meanwhile still has its sender;
//   3. the updater's thread is joined (nothing is left to run on it);
//   4. the cancel sender drops what is queued and is joined (no
//      connection is left to queue a request);
//   5. the workers stop and are joined.
// Start-up's migrations run before the runtime serves, on a context and
// cancel sender of the migrator's own, which it joins when it closes.
//
// Thread-safety: construct, Stop and destroy on the main thread; the
// accessors may be called from any thread while the runtime runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <thread>

#include "http/io_pool.h"
#include "storage/pg/cancel_sender.h"

namespace nalu::frame {

class Runtime {
 public:
  // Starts every thread: `workers` worker threads (at least one), as many
  // compressor threads, and the updater and cancel threads.
  explicit Runtime(unsigned workers);
  // Stop(nullptr) unless Stop ran: whatever runs on the updater must have
  // been closed by then, or joining its thread waits for it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  http::IoPool& workers() { return workers_; }
  // The summary updater's executor (UsageCore::New).
  boost::asio::any_io_executor updater() { return updater_io_.get_executor(); }
  // Where exports deflate their blocks (NewService).
  boost::asio::any_io_executor compressor() { return compressor_.get_executor(); }
  // The sender of the storage's cancel requests (NewLicenseDB).
  pg::CancelSender& cancels() { return cancels_; }

  // Runs the stop order above; `close_backend` (may be empty) closes what
  // uses the updater and the storage. Once only; later calls do nothing.
  void Stop(const std::function<void()>& close_backend);

 private:
  bool stopped_ = false;
  http::IoPool workers_;
  boost::asio::io_context updater_io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      updater_work_;
  std::thread updater_thread_;
  boost::asio::thread_pool compressor_;
  pg::CancelSender cancels_;
};

}  // namespace nalu::frame
