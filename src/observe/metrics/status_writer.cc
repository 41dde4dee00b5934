/*
 * Notes the first status and the body bytes accepted, then passes each call on to the inner
 * writer.
 */
#include "observe/metrics/status_writer.h"

namespace nalu::metrics {

void StatusWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
  inner_.WriteHeader(status);
}

boost::asio::awaitable<Status> StatusWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  Status s = co_await inner_.Write(data);
  if (s.ok()) bytes_written_ += data.size();
  co_return s;
}

}  // namespace nalu::metrics
