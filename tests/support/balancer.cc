/*
 * Runs an nginx child in front of a set of local ports and keeps its upstream list in step with
 * which instances answer. Start builds the configuration, probes once, launches nginx and then
 * hands over to a prober thread, which rewrites the upstream file and signals nginx when the probe
 * results differ from the last applied set. That set, members_, is shared with callers under mu_,
 * while stop_ and reloads_ are atomics. The destructor ends the thread before nginx.
 */
#include "support/balancer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/load_client.h"

namespace nalu::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

// A non-empty NALU_NGINX settles the answer: if it isn't executable the result is "", with no
// fallback to the directories below.
std::string FindNginx() {
  if (const char* env = std::getenv("NALU_NGINX"); env && *env) {
    return ::access(env, X_OK) == 0 ? env : "";
  }
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
    std::string bin = std::string(dir) + "/nginx";
    if (::access(bin.c_str(), X_OK) == 0) return bin;
  }
  return "";
}

Balancer::Balancer(BalancerOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Balancer>> Balancer::Start(BalancerOptions options,
                                                  std::chrono::milliseconds timeout) {
  if (options.nginx.empty()) return Error("no nginx binary");
  if (options.instance_ports.empty()) return Error("no instances to balance");
  std::unique_ptr<Balancer> b(new Balancer(std::move(options)));
  const std::string& dir = b->dir_.path();
  // nginx started by root serves from worker processes of another user,
  // which must reach the temporary paths below.
  ::chmod(dir.c_str(), 0755);
  b->port_ = FreePort();
  std::ostringstream conf;
  conf << "worker_processes 1;\n"
       << "daemon off;\n"
       << "pid " << dir << "/nginx.pid;\n"
       << "error_log " << dir << "/error.log warn;\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << dir << "/body;\n"
       << "  proxy_temp_path " << dir << "/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
       << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
       << "  scgi_temp_path " << dir
       << "/scgi;\n"
       // One request per client connection, so a reload never meets a
       // request on an idle connection of an old worker.
       << "  keepalive_timeout 0;\n"
       << "  include " << dir << "/upstream.conf;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << b->port_ << ";\n"
       << "    location / {\n"
       << "      proxy_pass http://nalu;\n"
       << "      proxy_connect_timeout 2s;\n"
       << "      proxy_next_upstream error timeout;\n"
       << "    }\n"
       << "  }\n"
       << "}\n";
  b->dir_.Write("nginx.conf", conf.str());
  std::vector<bool> ready = b->Probe();
  // The main configuration includes upstream.conf, so this file has to exist before nginx is
  // launched.
  if (Status st = b->WriteUpstream(ready); !st.ok()) return st.error();
  // No lock is needed yet, because the prober thread doesn't exist.
  b->members_ = ready;
  b->nginx_ = std::make_unique<ServerProcess>(
      b->options_.nginx,
      std::vector<std::string>{"-p", dir + "/", "-c", dir + "/nginx.conf", "-e",
                               dir + "/error.log"},
      BaseEnv());
  if (!b->nginx_->WaitForPort(b->port_, timeout)) {
    return Error("nginx did not start: " + b->nginx_->Stderr() + b->ErrorLog());
  }
  // Started last, since the loop uses nginx_ and members_. The raw pointer stays valid because the
  // destructor joins the thread.
  b->prober_ = std::thread([p = b.get()] { p->ProbeLoop(); });
  return b;
}

Balancer::~Balancer() {
  // The prober signals nginx_, so it must be joined before nginx is stopped. The join can take a
  // running probe round plus one probe_interval.
  stop_ = true;
  if (prober_.joinable()) prober_.join();
  if (nginx_) {
    nginx_->Signal(SIGTERM);
    nginx_->Wait(10s);
  }
}

std::vector<bool> Balancer::members() const {
  std::lock_guard lock(mu_);
  return members_;
}

// Polls every 20 ms and checks before looking at the clock, so a zero timeout still gets one look.
// An index out of range waits out the timeout and returns false.
bool Balancer::WaitForMember(size_t index, bool member, std::chrono::milliseconds timeout) const {
  for (auto end = Clock::now() + timeout;;) {
    {
      std::lock_guard lock(mu_);
      if (index < members_.size() && members_[index] == member) return true;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Balancer::ErrorLog() const {
  std::ifstream in(dir_.path() + "/error.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Asks the instances one after another, so silent ones add up: three of them at a probe_timeout of
// 1000 ms take about 3 s.
std::vector<bool> Balancer::Probe() const {
  std::vector<bool> ready;
  for (int port : options_.instance_ports) {
    std::string reply =
        RawHttp(port, MakeRequest("GET", "/readyz", {}, /*close=*/true), options_.probe_timeout);
    ready.push_back(StatusOf(reply) == 200);
  }
  return ready;
}

// Needs one entry in ready per instance port. With {true, false} the second server gets "down";
// with {false, false} neither does.
Status Balancer::WriteUpstream(const std::vector<bool>& ready) const {
  bool any = false;
  for (bool r : ready) any = any || r;
  std::ostringstream up;
  up << "upstream nalu {\n";
  for (size_t i = 0; i < options_.instance_ports.size(); ++i) {
    up << "  server 127.0.0.1:" << options_.instance_ports[i]
       << " max_fails=1 fail_timeout=" << options_.fail_timeout.count() << "s"
       << (any && !ready[i] ? " down" : "") << ";\n";
  }
  up << "}\n";
  // Written aside and renamed, so nginx never reads half a file.
  const std::string path = dir_.path() + "/upstream.conf";
  dir_.Write("upstream.conf.new", up.str());
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) {
    return Error("cannot write " + path);
  }
  return Status{};
}

void Balancer::ProbeLoop() {
  while (!stop_.load()) {
    std::vector<bool> ready = Probe();
    bool changed;
    {
      std::lock_guard lock(mu_);
      changed = ready != members_;
    }
    // members_ changes only after the file is written and the signal sent, so whoever sees the new
    // set knows the reload was requested and counted. If the write fails, members_ keeps its old
    // value and the next round tries again.
    if (changed && WriteUpstream(ready).ok()) {
      nginx_->Signal(SIGHUP);
      reloads_.fetch_add(1);
      std::lock_guard lock(mu_);
      members_ = ready;
    }
    std::this_thread::sleep_for(options_.probe_interval);
  }
}

}  // namespace nalu::testing
