// An in-memory ResponseWriter for tests of handlers and wrappers: it keeps
// the status, the header as it stood when the status was fixed, and the
// body. Used by one coroutine at a time.
#pragma once

#include <string>

#include "http/response_writer.h"

namespace nalu::http {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  boost::asio::awaitable<Status> Write(std::string_view data) override;
  boost::asio::awaitable<Status> Flush() override;
  boost::asio::awaitable<void> Abort() override;
  int status() const override { return status_; }
  bool status_set() const override { return status_ != 0; }
  uint64_t bytes_written() const override { return body_.size(); }

  // The status a client would see: 200 when the handler set none.
  int code() const { return status_ == 0 ? 200 : status_; }
  // The header a client would see (the live header when nothing was fixed).
  const Headers& sent_header() const { return status_ == 0 ? header_ : sent_header_; }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }
  // True once the handler ended the response as failed.
  bool aborted() const { return aborted_; }

 private:
  Headers header_;
  Headers sent_header_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
  bool aborted_ = false;
};

}  // namespace nalu::http
