// For tests: the threads start-up gives the backend and the service, made
// the same way. updater() is an io_context's executor with a thread of its
// own (for UsageCore::New), compressor() a two-thread pool's (for
// NewService: an export's blocks may be compressed on either thread, as in
// the service). Both run from construction until destruction, which joins
// them: destroy this after every UsageCore on it was closed and every
// Service on it was destroyed (declare it before them).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>

namespace nalu::usage::testing {

class BackgroundThreads {
 public:
  BackgroundThreads()
      : work_(updater_io_.get_executor()), updater_([this] { updater_io_.run(); }) {}
  ~BackgroundThreads() {
    compressor_.join();
    work_.reset();
    updater_.join();
  }
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  boost::asio::any_io_executor updater() { return updater_io_.get_executor(); }
  boost::asio::any_io_executor compressor() { return compressor_.get_executor(); }

 private:
  boost::asio::io_context updater_io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread updater_;
  boost::asio::thread_pool compressor_{2};
};

}  // namespace nalu::usage::testing
