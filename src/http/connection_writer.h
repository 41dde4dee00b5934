// The ResponseWriter of a server connection.
//
// Status and header are fixed by the first WriteHeader (or the first Write,
// with 200); they go out with the first body bytes that leave the buffer or
// at Finish. A body that is still wholly buffered at Finish is sent with
// Content-Length, in one write together with the header; a longer one (or
// one that was flushed) goes out chunked, unless the handler declared a
// Content-Length. A handler that set no Content-Type gets one sniffed from
// the body. Abort leaves the body unfinished and the connection to be
// closed; over HTTP/1.0 without a declared length the end of the
// connection is the end of the body, so there a client cannot tell. One writer per connection,
// reused for each request; used only on the connection's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "http/response_writer.h"

namespace nalu::http {

// Where the writer's bytes go: the connection's stream.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every buffer, in order, as one gathered write.
  virtual boost::asio::awaitable<boost::system::error_code> Send(
      std::span<const boost::asio::const_buffer> buffers) = 0;
};

class ConnectionWriter final : public ResponseWriter {
 public:
  // Body bytes held before they are sent chunked.
  static constexpr size_t kBufferLimit = 32 * 1024;

  explicit ConnectionWriter(ByteSink& sink) : sink_(sink) {}

  // Starts a new response. `head_request`: send no body bytes;
  // `http10`: the client cannot read chunked bodies; `keep_alive`: the
  // request allows reuse of the connection.
  void Reset(bool head_request, bool http10, bool keep_alive);

  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  boost::asio::awaitable<Status> Write(std::string_view data) override;
  boost::asio::awaitable<Status> Flush() override;
  boost::asio::awaitable<void> Abort() override;
  int status() const override { return status_; }
  bool status_set() const override { return status_ != 0; }
  uint64_t bytes_written() const override { return bytes_written_; }

  // Sends whatever is left and ends the body (nothing after Abort).
  // Returns true when the connection may carry another request.
  boost::asio::awaitable<bool> Finish();

  // Gives back buffers that grew past a few KiB for the last response, so
  // that a connection waiting for its next request holds little memory.
  // Returns how many bytes were given back.
  size_t ReleaseMemory();

  // Makes this response the connection's last ("Connection: close").
  void set_close() { close_ = true; }
  // True once the response started going out on the wire.
  bool head_sent() const { return head_sent_; }

 private:
  bool BodyAllowed() const;
  // Completes the head with the framing fields (once) and sends it with the
  // buffered body and `extra`, in one write; `last` ends the body.
  boost::asio::awaitable<Status> SendBuffered(bool last, std::string_view extra);

  ByteSink& sink_;
  Headers header_;
  int status_ = 0;
  uint64_t bytes_written_ = 0;
  std::string head_;  // status line and the handler's fields, fixed at WriteHeader
  std::string body_;  // body bytes not yet sent
  std::string chunk_head_;
  std::optional<uint64_t> declared_length_;
  bool has_content_type_ = false;
  bool has_date_ = false;
  bool head_request_ = false;
  bool http10_ = false;
  bool close_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool aborted_ = false;
};

}  // namespace nalu::http
