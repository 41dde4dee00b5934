/*
 * Starts a binary as a child process and follows it to its end, next to helpers for ports, raw
 * HTTP and shell commands. The constructor forks with standard error sent to a temporary file,
 * which Stderr can read while the child runs. Running, or Wait on a timeout, reaps the child and
 * sets reaped_; from then on Signal and the destructor leave the pid alone, since the system may
 * give it to another process. WaitForPort and Wait poll through Running, so both notice an early
 * exit.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/testing/shell.h"

namespace nalu::testing {

ServerProcess::ServerProcess(std::string binary, std::vector<std::string> args,
                             std::map<std::string, std::string> env) {
  char tmpl[] = "/tmp/nalu-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  stderr_path_ = tmpl;
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    // execve takes arrays of pointers that end in a null. They point into argv_s and env_s, which
    // must stay unchanged until the call.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and Wait then reports 127.
    _exit(127);
  }
  // Closes only the parent's copy; the child writes through its own.
  close(fd);
}

ServerProcess::~ServerProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    // Collects the killed child, which would otherwise stay a zombie while the test process lives.
    waitpid(pid_, nullptr, 0);
  }
  unlink(stderr_path_.c_str());
}

bool ServerProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // A child that has died ends the wait at once instead of at the timeout.
    if (!Running()) return false;
    // Each try takes a new socket, since one whose connect failed cannot be portably reused.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServerProcess::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

bool ServerProcess::Running() {
  if (reaped_) return false;
  int st = 0;
  // With WNOHANG, waitpid returns 0 while the child lives and its pid once it has ended. The
  // status can be collected only once, so it is kept in status_ for Wait.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // A child that has already ended yields its stored status, even with a zero timeout or on a
  // second call.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      // Waits without a limit, because SIGKILL cannot be caught or ignored.
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ServerProcess::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which asks the kernel to choose one; getsockname reads the choice
  // back.
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(s);
  return port;
}

int ConnectTo(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

std::string RawHttp(int port, const std::string& request, std::chrono::milliseconds timeout) {
  int s = ConnectTo(port);
  if (s < 0) return "";
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would by default end the test
    // process. send may take only part of the data, so off moves by what was accepted.
    ssize_t n = send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    // Reading still follows a failed send, as the server may have replied before it closed.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole reply, counted from the end of sending: with a 10 s timeout
    // and 3 s gone, poll waits at most 7000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(s, buf, sizeof buf);
    // 0 is the peer's close, the normal end. After an error or the deadline, what has arrived so
    // far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return out;
}

std::string RunCommand(const std::string& cmd, int* exit_code) {
  nalu::testing::ShellResult r = nalu::testing::Shell(cmd);
  if (exit_code) *exit_code = r.status;
  // A member of a local is not moved implicitly on return, so std::move saves a copy.
  return std::move(r.output);
}

std::vector<std::string> UnexpectedErrorLines(const std::string& stderr_text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < stderr_text.size()) {
    size_t end = stderr_text.find('\n', pos);
    // The last line may lack its newline: for "ab", end becomes 2 and pos 3, which ends the loop.
    if (end == std::string::npos) end = stderr_text.size();
    std::string line = stderr_text.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("level=error") == std::string::npos) continue;
    // The cancellation may meet either statement of an update.
    if (line.find("msg=\"failed to update summary: ") != std::string::npos &&
        line.find(": context canceled\" ") != std::string::npos) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

std::map<std::string, std::string> BaseEnv() {
  const char* path = getenv("PATH");
  std::map<std::string, std::string> env = {
      {"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", "/tmp"}, {"TZ", "UTC"}};
  // A sanitized server reports (and halts) as the test run asks.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = getenv(name)) env[name] = v;
  }
  return env;
}

}  // namespace nalu::testing
