/*
 * Fixes the status and a copy of the header together at the first call that needs a status, so
 * later header edits reach only the live header; the body grows until an abort.
 */
#include "http/testing/response_recorder.h"

namespace nalu::http {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_header_ = header_;
}

boost::asio::awaitable<Status> ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (aborted_) co_return Error("http: response has been aborted");
  body_.append(data);
  co_return Status();
}

boost::asio::awaitable<Status> ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  flushed_ = true;
  co_return Status();
}

boost::asio::awaitable<void> ResponseRecorder::Abort() {
  // A status already fixed stays: after a 200 only the abort flag tells of the failure.
  if (status_ == 0) WriteHeader(500);
  aborted_ = true;
  co_return;
}

}  // namespace nalu::http
