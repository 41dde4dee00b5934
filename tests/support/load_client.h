// Clients for fault and load runs against the running binary, shared by the
// process tests and bench/soak:
//   - HttpClient: a blocking HTTP/1.1 client over one keep-alive connection
//     that says, for each request, whether it was answered, not answered,
//     or never sent;
//   - PingLoad: client threads that POST pings with unique session ids
//     ("c<client>-<request>-<ping>") and remember what each request got, and
//     the check of that record against the rows in the database;
//   - probes of the process and the database: resident memory, queries still
//     running, and raw exchanges for clients that misbehave.
// PingLoad's counters may be read from any thread while it runs; Check and
// the other members are for the thread that owns the object.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.h"

namespace nalu::testing {

// What became of one request.
enum class Outcome : uint8_t {
  kUnsent,   // no connection: nothing of it reached the server
  kAcked,    // answered 200
  kFailed,   // answered with another status: nothing of it may be stored
  kNoReply,  // sent, at least in part, without a complete reply: may be stored
};

struct HttpReply {
  Outcome outcome = Outcome::kUnsent;
  int status = 0;
  std::string body;         // empty when the caller chose to drop it
  uint64_t body_bytes = 0;  // bytes of the body received
  std::chrono::nanoseconds latency{0};
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` (header and body) on the open connection, or on a new
  // one, and reads the reply (Content-Length or chunked). The connection
  // stays open unless the reply or an error ends it. With `keep_body`
  // false the body is counted and dropped (for large listings).
  HttpReply RoundTrip(std::string_view request, bool keep_body = true);
  void Close();
  // Later connections go to `port`.
  void set_port(int port) { port_ = port; }

 private:
  bool Connect();
  // Reads until `buf_` holds `n` bytes; false on error, end or time-out.
  bool Fill(size_t n, std::chrono::steady_clock::time_point deadline);
  bool ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline);

  int port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buf_;
};

// A request of `method` on `target` with `body`, Host set, Content-Length
// when a body is given (or the method is POST).
std::string MakeRequest(std::string_view method, std::string_view target,
                        std::string_view body = {}, bool close = false);

struct PingLoadOptions {
  int port = 0;
  int clients = 8;
  int pings_per_request = 1;
  // The pings' clusterId; rows of this cluster are the load's.
  std::string cluster = "load";
  std::chrono::milliseconds reply_timeout{30000};
  // The port is a reverse proxy's: its 502 and 504 say that the instance
  // went away with the request (or never answered), which may have been
  // stored, so they count as kNoReply (and are listed with the failures).
  bool behind_proxy = false;
};

// The record of a load held against the rows found in the database.
struct LoadTally {
  uint64_t requests = 0;  // with each outcome:
  uint64_t acked = 0, failed = 0, no_reply = 0, unsent = 0;
  uint64_t acked_pings = 0;
  uint64_t found_pings = 0;           // rows of the load's cluster
  uint64_t lost = 0;                  // acknowledged pings without their row
  uint64_t stored_after_failure = 0;  // rows of requests answered other than 200
  uint64_t stored_unsent = 0;         // rows of requests never sent
  uint64_t partial = 0;               // requests with some but not all of their rows
  uint64_t duplicates = 0;            // rows of one ping beyond the first
  uint64_t unknown = 0;               // rows that name no request of the load
  uint64_t no_reply_stored = 0;       // requests without reply whose rows are there
  // Replies other than 200, by body, with their number.
  std::map<std::string, uint64_t> failures;
  uint64_t pings_per_request = 1;

  // Failed requests whose reply says the database connection was lost with
  // the statement in flight: the server may have committed it before its
  // answer could come back, so their rows may be there.
  uint64_t InDoubt() const;

  // Nothing acknowledged lost, nothing refused or unsent stored beyond the
  // requests in doubt, no request stored in part or twice.
  bool ok() const {
    return lost == 0 && stored_after_failure <= InDoubt() * pings_per_request &&
           stored_unsent == 0 && partial == 0 && duplicates == 0 && unknown == 0;
  }
  std::string Describe() const;
};

class PingLoad {
 public:
  explicit PingLoad(PingLoadOptions options);
  ~PingLoad();  // stops the clients
  PingLoad(const PingLoad&) = delete;
  PingLoad& operator=(const PingLoad&) = delete;

  // Starts the client threads; each posts one request after the other.
  void Start();
  // Ends the clients after their current request and waits for them.
  void Stop();
  // New connections (after a refusal or a closed one) go to `port`.
  void set_port(int port) { port_.store(port); }

  // Requests so far with `outcome`.
  uint64_t Count(Outcome outcome) const { return counts_[static_cast<int>(outcome)].load(); }
  // The longest time a request waited for its reply (or gave up).
  std::chrono::nanoseconds max_latency() const {
    return std::chrono::nanoseconds(max_latency_ns_.load());
  }
  // Replies other than 200 so far, by body.
  std::map<std::string, uint64_t> failures() const;

  // After Stop: the record held against the session ids stored for the
  // load's cluster (each row once).
  LoadTally Check(const std::vector<std::string>& stored_session_ids) const;

  const PingLoadOptions& options() const { return options_; }

 private:
  void Run(int client);

  const PingLoadOptions options_;
  std::atomic<int> port_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  // One list per client, written only by its thread: the outcome of each
  // of its requests, in order.
  std::vector<std::vector<Outcome>> outcomes_;
  std::atomic<uint64_t> counts_[4] = {};
  std::atomic<int64_t> max_latency_ns_{0};
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> failures_;  // guarded by mu_
};

// The first column of every row of the last statement of `sql` (any number
// of statements), run on a new connection to `conninfo`; NULL as "".
Result<std::vector<std::string>> QueryColumn(const std::string& conninfo, const std::string& sql);

// The first value QueryColumn returns, or "" on an error or without rows.
std::string Scalar(const std::string& conninfo, const std::string& sql);

// Asks `done` every 20 ms until it holds or `timeout` has passed; its last
// answer.
template <class Pred>
bool WaitFor(Pred done, std::chrono::steady_clock::duration timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Statements of other sessions in database `dbname` that are not idle
// (running, or idle inside a transaction), as "state: query".
Result<std::vector<std::string>> BusyQueries(const std::string& conninfo,
                                             const std::string& dbname);

// Polls BusyQueries until none is left or `timeout` passes; the last list
// (empty when it ended) and how long it took.
std::vector<std::string> WaitUntilNoBusyQueries(const std::string& conninfo,
                                                const std::string& dbname,
                                                std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds* took = nullptr);

// VmRSS of `pid` in KiB (from /proc/<pid>/status), -1 when unreadable;
// `field` may name another line, such as VmHWM.
long StatusKiB(pid_t pid, const char* field = "VmRSS");

// Sends `request` (of any size) while reading what the server answers;
// stops sending when the server closes or refuses, returns all bytes read
// until the server closes or `timeout` passes.
std::string Exchange(int port, std::string_view request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Sends the first `send_bytes` of `request`, reads up to `read_bytes` of the
// reply (0: none), then closes the socket at once; returns the bytes read.
size_t SendSomeReadSomeAndClose(int port, std::string_view request, size_t send_bytes,
                                size_t read_bytes,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A client that asks for a reply and then stops reading it: a small
// receive buffer, `request` sent, nothing read. The socket stays open
// until the object ends; Closed() says whether the server has closed it
// (it reads what is left to find out, so call it only at the end).
class StalledReader {
 public:
  StalledReader(int port, std::string_view request);
  ~StalledReader();
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Reads and drops the rest of the reply until the server closes the
  // connection (true) or `timeout` passes (false).
  bool Closed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// The status code of a raw HTTP reply, 0 when there is none.
int StatusOf(std::string_view raw_reply);
// The body of a raw reply (after the blank line; chunked bodies decoded).
std::string BodyOf(std::string_view raw_reply);

}  // namespace nalu::testing
