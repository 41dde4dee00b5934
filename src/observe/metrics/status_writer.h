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
  int status() const override { return inner_.status(); }
  bool status_set() const override { return inner_.status_set(); }
  uint64_t bytes_written() const override { return inner_.bytes_written(); }

  // The status sent through this writer: the first WriteHeader, 200 when
  // body bytes came first or nothing was written at all.
  int Code() const { return code_ == 0 ? 200 : code_; }
  // Body bytes accepted through this writer.
  uint64_t Written() const { return written_; }

 private:
  http::ResponseWriter& inner_;
  int code_ = 0;
  uint64_t written_ = 0;
};

}  // namespace nalu::metrics
