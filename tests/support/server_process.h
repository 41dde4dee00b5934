// Runs the built server binary as a child process for process-level tests:
// arguments and a clean environment of the test's choosing, standard error
// captured to a file, signals, waiting for the listener and for the exit.
// One object per child; not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace nalu::testing {

class ServerProcess {
 public:
  // Starts `binary` with `args` (without argv[0]) and exactly `env`.
  ServerProcess(std::string binary, std::vector<std::string> args,
                std::map<std::string, std::string> env);
  ~ServerProcess();  // kills the child if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once something accepts TCP connections on 127.0.0.1:port.
  bool WaitForPort(int port, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // The exit status, or -1 when the child did not end in time (it is then
  // killed) or ended by a signal.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Everything the child wrote to standard error so far.
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string stderr_path_;
};

// A free TCP port on 127.0.0.1.
int FreePort();

// A TCP connection to 127.0.0.1:port with TCP_NODELAY, or -1.
int ConnectTo(int port);

// Sends one raw HTTP request to 127.0.0.1:port and returns the raw reply
// (read until the peer closes; the request should say Connection: close).
std::string RawHttp(int port, const std::string& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& cmd, int* exit_code = nullptr);

// The error-level lines of a child's standard error, without the one line
// that a summary update cut short by shutdown leaves ("failed to update
// summary: <step>: context canceled"): a test that signals the server cannot
// know whether an update was running at that moment.
std::vector<std::string> UnexpectedErrorLines(const std::string& stderr_text);

// The minimal environment for a child: PATH, HOME, TZ=UTC, and the
// sanitizers' option variables that are set.
std::map<std::string, std::string> BaseEnv();

}  // namespace nalu::testing
