/*
 * Starts the service's threads and joins them again, once only, from Stop or the destructor.
 */
#include "frame/runtime.h"

#include <algorithm>

namespace nalu::frame {

Runtime::Runtime(unsigned workers) : workers_(workers), compressor_(std::max(workers, 1u)) {
  // Must precede the thread: run() returns at once on a context that has no work.
  updater_work_.emplace(updater_io_.get_executor());
  updater_thread_ = std::thread([this] { updater_io_.run(); });
  workers_.Start();
}

Runtime::~Runtime() { Stop(nullptr); }

void Runtime::Stop(const std::function<void()>& close_backend) {
  if (stopped_) return;
  stopped_ = true;
  compressor_.join();
  if (close_backend) close_backend();
  // Without this reset run() would not return and the join would hang.
  updater_work_.reset();
  updater_thread_.join();
  cancels_.Close();
  workers_.Stop();
  workers_.Join();
}

}  // namespace nalu::frame
