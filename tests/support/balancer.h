// nginx in front of several service instances on this machine, for runs
// with more than one instance (process tests and bench/soak). nginx runs in
// the foreground as a child with its own configuration in a temporary
// directory; its `upstream` lists every instance, and a probe thread asks
// each instance's GET /readyz every `probe_interval`: an instance whose
// probe fails (refused, not 200, no answer within `probe_timeout`) is
// marked `down`, and nginx reloads (SIGHUP, as `nginx -s reload` sends)
// whenever the set changes. Between two probes nginx's own passive check
// covers an instance that just went away: a refused connection moves the
// request to the next instance and rests the failed one for `fail_timeout`.
// While no instance is ready none is marked down, so nginx still tries them
// all.
//
// The counters may be read from any thread; Start and the destructor are
// for the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "util/result.h"
#include "util/testing/temp_dir.h"

namespace nalu::testing {

// The nginx binary: $NALU_NGINX, else nginx in /usr/sbin, /usr/local/sbin,
// /usr/bin or /usr/local/bin; "" when there is none.
std::string FindNginx();

struct BalancerOptions {
  std::string nginx;                // the binary (FindNginx())
  std::vector<int> instance_ports;  // on 127.0.0.1
  std::chrono::milliseconds probe_interval{100};
  std::chrono::milliseconds probe_timeout{1000};
  std::chrono::seconds fail_timeout{2};
};

class Balancer {
 public:
  // Writes the configuration, starts nginx on a free port, probes once and
  // waits until nginx accepts connections (at most `timeout`).
  static Result<std::unique_ptr<Balancer>> Start(
      BalancerOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~Balancer();  // stops the probes and nginx
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  int port() const { return port_; }
  // The instances nginx was last told to use (true: ready), by position.
  std::vector<bool> members() const;
  // Reloads sent so far (the first configuration not counted).
  uint64_t reloads() const { return reloads_.load(); }
  // Waits until members()[index] is `member`, at most `timeout`.
  bool WaitForMember(size_t index, bool member, std::chrono::milliseconds timeout) const;
  // nginx's error log so far.
  std::string ErrorLog() const;

 private:
  explicit Balancer(BalancerOptions options);
  std::vector<bool> Probe() const;
  Status WriteUpstream(const std::vector<bool>& ready) const;
  void ProbeLoop();

  const BalancerOptions options_;
  TempDir dir_{"nalu-balancer"};
  int port_ = 0;
  std::unique_ptr<ServerProcess> nginx_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reloads_{0};
  mutable std::mutex mu_;
  std::vector<bool> members_;  // guarded by mu_
  std::thread prober_;
};

}  // namespace nalu::testing
