// One curl multi handle per io_context, as an Asio service: curl's socket
// callback maps each socket it watches to an Asio descriptor wait, its
// timer callback to a steady_timer, and both call curl_multi_socket_action
// back. Everything runs on the service's strand, so the io_context may be
// run by one thread or several. Idle connections stay pooled in the multi
// handle. Internal to the client.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <unordered_map>

namespace nalu::client::internal {

class Transfer;

class CurlMulti : public boost::asio::io_context::service {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  static inline boost::asio::io_context::id id;

  explicit CurlMulti(boost::asio::io_context& io);
  ~CurlMulti() override;

  const Strand& strand() const { return strand_; }

  // On the strand: starts `t` (its easy handle fully set up). When curl
  // finishes it, t->Finished(code) runs on the strand.
  void Add(std::shared_ptr<Transfer> t);
  // On the strand: stops `t` if it is running; returns whether it was.
  bool Remove(Transfer* t);
  // On the strand: reports transfers that curl has finished. Call after
  // anything that may drive curl outside socket and timer events
  // (curl_easy_pause).
  void CheckDone();

  // For CURLOPT_CLOSESOCKETFUNCTION: forgets `fd` before closing it, so a
  // later socket with the same number starts afresh.
  static int CloseSocket(void* clientp, curl_socket_t fd);

 private:
  struct Socket {
    explicit Socket(const Strand& s) : sd(s) {}
    boost::asio::posix::stream_descriptor sd;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false, writing = false;
    uint64_t gen = 0;
  };

  void shutdown() override;

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int OnTimer(CURLM* multi, long timeout_ms, void* userp);
  void Arm(curl_socket_t fd);
  void Ready(curl_socket_t fd, uint64_t gen, int dir, const boost::system::error_code& ec);
  void Action(curl_socket_t fd, int ev);
  void Forget(curl_socket_t fd);

  Strand strand_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  uint64_t next_gen_ = 0;
};

}  // namespace nalu::client::internal
