// The writer a handler answers through.
//
// Status and headers are held until the first body bytes or the end of the
// handler, then sent; with no known length the body goes out chunked. The
// first WriteHeader wins; later calls are ignored. Write sends status 200
// first when none was set. The writer counts the body bytes it was given.
// A response that fails midway ends through Abort.
// Wrappers (metrics, tracing) decorate it through this interface. Used by
// one coroutine at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "http/headers.h"
#include "util/result.h"

namespace nalu::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers to send; changes after the header went out have no effect.
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (after sending the header with 200 if not yet sent).
  // Fails when the client is gone.
  virtual boost::asio::awaitable<Status> Write(std::string_view data) = 0;
  // Sends what is buffered so far.
  virtual boost::asio::awaitable<Status> Flush() = 0;
  // Ends the response as failed, for a handler whose body cannot be
  // completed after its status went out: what is buffered is sent, but the
  // body is not ended (no last chunk; a declared length is not reached),
  // nothing more is sent and the connection is closed, so the client sees
  // an incomplete transfer. Fixes status 500 when none was set; later
  // writes fail.
  virtual boost::asio::awaitable<void> Abort() = 0;

  // The status set so far (0 when none).
  virtual int status() const = 0;
  // True once the status is fixed (by WriteHeader or the first Write or
  // Flush); status and headers may not have been sent yet.
  virtual bool status_set() const = 0;
  // Body bytes written so far.
  virtual uint64_t bytes_written() const = 0;
};

}  // namespace nalu::http
