// A scripted HTTP peer on 127.0.0.1 for client tests: plain or TLS (with a
// certificate made by openssl at test time), one thread per connection
// running the test's script with blocking reads and writes. The peer
// records every request head it reads. Stopping (the destructor) wakes
// every script and joins the threads. Methods are thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/temp_dir.h"

namespace nalu::client::testing {

// A self-signed certificate for 127.0.0.1 in a temporary directory, which
// goes with the last copy.
struct TestCertificate {
  std::shared_ptr<const nalu::testing::TempDir> dir;
  std::string cert, key;  // empty when openssl failed
  static TestCertificate Make();
};

class TestPeer {
 public:
  class Conn {
   public:
    // Reads one request (head up to the blank line, then a Content-Length
    // body); false when the client closed or the peer stops.
    bool ReadRequest(std::string* head = nullptr, std::string* body = nullptr);
    bool Write(std::string_view data);
    // Waits `d`; false (at once) when the peer stops.
    bool Sleep(std::chrono::milliseconds d);
    // Waits until the peer stops.
    void Hold();

   private:
    friend class TestPeer;
    bool Fill();  // reads more into in_; false on close or stop
    TestPeer* peer_ = nullptr;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string in_;
  };
  using Script = std::function<void(Conn&)>;

  // Listens on 127.0.0.1 at a free port; TLS when `cert` is given.
  explicit TestPeer(Script script, const TestCertificate* cert = nullptr);
  ~TestPeer();

  uint16_t port() const { return port_; }
  std::string Origin() const;  // "http://127.0.0.1:<port>" (https with TLS)
  std::vector<std::string> Requests() const;
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Stopping() const;

  Script script_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<std::thread> threads_;   // guarded by mu_
  std::thread acceptor_;
};

// A port on 127.0.0.1 that refuses connections (bound, never listening).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace nalu::client::testing
