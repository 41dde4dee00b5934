// A ResponseWriter decorator that remembers the status the handler chose
// and counts the body bytes it wrote, for the instrumentation wrappers.
// Belongs to one request; not synchronised.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/response_writer.h"

namespace nalu::metrics {

class StatusWriter : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  boost::asio::awaitable<Status> Write(std::string_view data) override;
  boost::asio::awaitable<Status> Flush() override { return inner_.Flush(); }
  boost::asio::awaitable<void> Abort() override {
    if (status_ == 0) status_ = 500;
    return inner_.Abort();
  }
  bool status_set() const override { return inner_.status_set(); }
  // The status sent through this writer: the first WriteHeader, 200 when
  // body bytes came first, 0 while nothing was written.
  int status() const override { return status_; }
  // Body bytes accepted through this writer.
  uint64_t bytes_written() const override { return bytes_written_; }

  // The status the reply ends with: status(), or 200 when the handler wrote
  // nothing at all (the server then answers 200 with an empty body).
  int final_status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  uint64_t bytes_written_ = 0;
};

}  // namespace nalu::metrics
