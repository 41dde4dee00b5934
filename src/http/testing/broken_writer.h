// Test helper: a ResponseWriter whose client has gone away. The status is
// kept; every body write fails with "write tcp: broken pipe".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "http/response_writer.h"
#include "util/result.h"

namespace nalu::http::testing {

class BrokenWriter : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  boost::asio::awaitable<Status> Write(std::string_view) override {
    if (status_ == 0) status_ = 200;
    co_return Error("write tcp: broken pipe");
  }
  boost::asio::awaitable<Status> Flush() override { co_return Status(); }
  boost::asio::awaitable<void> Abort() override {
    if (status_ == 0) status_ = 500;
    co_return;
  }
  int status() const override { return status_; }
  bool status_set() const override { return status_ != 0; }
  uint64_t bytes_written() const override { return 0; }

 private:
  Headers header_;
  int status_ = 0;
};

}  // namespace nalu::http::testing
