/*
 * Posts numbered pings over plain sockets, records what became of each request, and holds that
 * record against the rows found in the database. Each PingLoad thread owns one HttpClient and one
 * list of outcomes; a request's position in the list is the number in its session ids, so Check
 * can get from a stored id back to the request. Check reads the lists without a lock, so Stop must
 * have joined the threads first. Reads and blocked sends wait in poll until one absolute deadline
 * per call, so a peer that trickles bytes cannot stretch it.
 */
#include "support/load_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "support/server_process.h"
#include "util/ascii.h"

namespace nalu::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time left for poll, rounded down: 1500 µs gives 1, 999 µs gives 0. A passed deadline must give
// 0, because poll takes a negative time-out as "wait for ever".
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Writes all of `data`; returns the number of bytes written (less on error
// or time-out).
size_t SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. MSG_DONTWAIT keeps a full socket buffer from blocking here, so the
    // waiting is done in poll below, which knows the deadline.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, RemainingMs(deadline)) <= 0) break;
      continue;
    }
    break;
  }
  return off;
}

// The current time in UTC, to the second. gmtime_r fills a local struct, which matters because all
// client threads call this at once.
std::string NowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// "c<client>-<request>-<ping>" → its three numbers.
bool ParseSessionId(std::string_view id, uint64_t& client, uint64_t& request, uint64_t& ping) {
  // "c3-17-0" gives 3, 17 and 0. A sign, a missing number, one too large for 64 bits or anything
  // after the third number makes the id invalid; the outputs may then be partly written.
  if (id.size() < 2 || id[0] != 'c') return false;
  const char* p = id.data() + 1;
  const char* end = id.data() + id.size();
  for (uint64_t* v : {&client, &request, &ping}) {
    auto r = std::from_chars(p, end, *v);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    if (v != &ping) {
      if (p == end || *p != '-') return false;
      ++p;
    }
  }
  return p == end;
}

}  // namespace

HttpClient::HttpClient(int port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout) {}

HttpClient::~HttpClient() { Close(); }

// May be called repeatedly. The buffer goes with the socket, since bytes left from one connection
// must not be read as the start of a reply on the next.
void HttpClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buf_.clear();
}

bool HttpClient::Connect() {
  Close();
  fd_ = ConnectTo(port_);
  return fd_ >= 0;
}

// The bytes already buffered count, so the socket is not touched when `n` are there. One recv may
// bring more than asked for; the surplus stays in `buf_` for the next read.
bool HttpClient::Fill(size_t n, Clock::time_point deadline) {
  char tmp[16384];
  while (buf_.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    ssize_t got = recv(fd_, tmp, sizeof tmp, 0);
    if (got <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(got));
  }
  return true;
}

// Takes one line off the front of `buf_`, without its CRLF. Asking Fill for one byte more than is
// held means "wait for whatever comes next".
bool HttpClient::ReadLine(std::string& line, Clock::time_point deadline) {
  size_t pos;
  while ((pos = buf_.find("\r\n")) == std::string::npos) {
    if (!Fill(buf_.size() + 1, deadline)) return false;
  }
  line.assign(buf_, 0, pos);
  buf_.erase(0, pos + 2);
  return true;
}

HttpReply HttpClient::RoundTrip(std::string_view request, bool keep_body) {
  HttpReply reply;
  const auto start = Clock::now();
  const auto deadline = start + timeout_;
  // Each exit goes through here, so the outcome and latency are set on all paths. After kUnsent or
  // kNoReply the connection is closed: a late reply left on it would be taken for the answer to
  // the next request.
  auto finish = [&](Outcome outcome) {
    reply.outcome = outcome;
    reply.latency = Clock::now() - start;
    if (outcome != Outcome::kAcked && outcome != Outcome::kFailed) Close();
    return reply;
  };
  if (fd_ < 0 && !Connect()) return finish(Outcome::kUnsent);
  buf_.clear();
  // Only a count of 0 permits the second attempt below, because then no byte can have reached the
  // server and the ping cannot be stored twice. If the kernel still accepts bytes for a connection
  // the server has closed, the missing reply shows up later as kNoReply.
  size_t sent = SendAll(fd_, request, deadline);
  if (sent == 0) {
    // A keep-alive connection the server had closed: nothing went out.
    if (!Connect()) return finish(Outcome::kUnsent);
    sent = SendAll(fd_, request, deadline);
    if (sent == 0) return finish(Outcome::kUnsent);
  }
  // Part of the request went out, so the server may have seen it; it is neither repeated nor
  // called unsent.
  if (sent < request.size()) return finish(Outcome::kNoReply);

  std::string line;
  if (!ReadLine(line, deadline)) return finish(Outcome::kNoReply);
  // The shortest line accepted is as long as "HTTP/1.1 200", 12 characters, with the status code
  // starting at index 9.
  if (line.size() < 12 || !line.starts_with("HTTP/1.")) return finish(Outcome::kNoReply);
  reply.status = std::atoi(line.c_str() + 9);
  std::optional<size_t> length;
  bool chunked = false;
  bool close_after = line.starts_with("HTTP/1.0");
  for (;;) {
    if (!ReadLine(line, deadline)) return finish(Outcome::kNoReply);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name(line.data(), colon);
    std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // `value` runs to the end of `line`, so its data is followed by the string's terminator and
    // strtoull cannot run past it.
    if (util::EqualFold(name, "Content-Length")) length = std::strtoull(value.data(), nullptr, 10);
    if (util::EqualFold(name, "Transfer-Encoding") && util::EqualFold(value, "chunked"))
      chunked = true;
    if (util::EqualFold(name, "Connection") && util::EqualFold(value, "close")) close_after = true;
  }
  // Chunked is tested before the length because HTTP lets Transfer-Encoding override
  // Content-Length.
  if (chunked) {
    for (;;) {
      if (!ReadLine(line, deadline)) return finish(Outcome::kNoReply);
      // Parsing stops at the first character that is not a hex digit, so an extension is ignored:
      // "1a;x=y" is 26 bytes.
      size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer lines up to the blank one belong to this reply and must be consumed before the
        // connection is used again.
        do {
          if (!ReadLine(line, deadline)) return finish(Outcome::kNoReply);
        } while (!line.empty());
        break;
      }
      // `size` is what is left of the chunk and the 2 stands for its closing CRLF. With a chunk of
      // 100000 bytes and 65536 buffered, those are taken out and `size` falls to 34464, so the
      // loop goes on until 34466 bytes are held. `take` never exceeds `size`, which leaves the
      // CRLF in the buffer for the erase after the loop.
      while (buf_.size() < size + 2) {
        // Large chunks go out of the buffer as they come.
        size_t take = std::min(buf_.size(), size);
        if (take >= 65536) {
          if (keep_body) reply.body.append(buf_, 0, take);
          reply.body_bytes += take;
          buf_.erase(0, take);
          size -= take;
        }
        if (!Fill(std::min(buf_.size() + 1, size + 2), deadline)) return finish(Outcome::kNoReply);
      }
      if (keep_body) reply.body.append(buf_, 0, size);
      reply.body_bytes += size;
      buf_.erase(0, size + 2);
    }
  } else if (length) {
    if (!Fill(*length, deadline)) return finish(Outcome::kNoReply);
    reply.body.assign(buf_, 0, *length);
    reply.body_bytes = *length;
    buf_.erase(0, *length);
  } else {
    // With neither length nor chunks the body has no marked end: bytes are gathered until Fill
    // fails, and the connection cannot serve another request.
    while (Fill(buf_.size() + 1, deadline)) {
    }
    reply.body_bytes = buf_.size();
    reply.body = std::move(buf_);
    close_after = true;
  }
  finish(reply.status == 200 ? Outcome::kAcked : Outcome::kFailed);
  // `finish` leaves the connection open after a complete reply, so a server that announced the
  // close is honoured here; the next RoundTrip then connects afresh.
  if (close_after) Close();
  return reply;
}

std::string MakeRequest(std::string_view method, std::string_view target, std::string_view body,
                        bool close) {
  std::string out;
  out.reserve(128 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // A POST without a body still states a length of 0, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST") {
    out.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n").append(body);
  return out;
}

uint64_t LoadTally::InDoubt() const {
  // libpq's words for a connection that ended under a statement.
  static constexpr std::string_view kLost[] = {
      "server closed the connection unexpectedly", "terminating connection",
      "connection to server was lost", "could not receive data from server",
      "could not send data to server"};
  // Each distinct reply counts once with its full number, even if several phrases match. The keys
  // hold only the status and the first 200 characters of the body, so a phrase beyond that is not
  // seen.
  uint64_t n = 0;
  for (const auto& [body, count] : failures) {
    for (std::string_view lost_words : kLost) {
      if (body.find(lost_words) != std::string::npos) {
        n += count;
        break;
      }
    }
  }
  return n;
}

std::string LoadTally::Describe() const {
  std::ostringstream s;
  s << "requests " << requests << " (acked " << acked << ", failed " << failed << ", no reply "
    << no_reply << " of which stored " << no_reply_stored << ", unsent " << unsent
    << "); acked pings " << acked_pings << ", pings found " << found_pings << ", lost " << lost
    << ", stored after a failure " << stored_after_failure << ", stored unsent " << stored_unsent
    << " (in doubt " << InDoubt() << ")"
    << ", partly stored " << partial << ", duplicates " << duplicates << ", unknown rows "
    << unknown;
  for (const auto& [body, n] : failures) s << "\n  " << n << " x " << body;
  return s.str();
}

// `outcomes_` gets its final number of lists here. The threads hold references to their own list,
// so the outer vector must not be resized later.
PingLoad::PingLoad(PingLoadOptions options)
    : options_(std::move(options)), port_(options_.port), outcomes_(options_.clients) {}

PingLoad::~PingLoad() { Stop(); }

void PingLoad::Start() {
  stop_ = false;
  for (int i = 0; i < options_.clients; ++i) threads_.emplace_back([this, i] { Run(i); });
}

// Waits for the requests in flight, each of which may take up to `reply_timeout`. The join is also
// what makes the outcome lists readable without a lock. A second call finds no threads and does
// nothing.
void PingLoad::Stop() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::map<std::string, uint64_t> PingLoad::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

void PingLoad::Run(int client) {
  int port = port_.load();
  HttpClient http(port, options_.reply_timeout);
  auto& mine = outcomes_[client];
  const std::string prefix = "c" + std::to_string(client) + "-";
  std::string body;
  // Numbering continues from the outcomes already recorded, so session ids stay unique when Start
  // is called again after Stop. One outcome is pushed per pass, which keeps `seq` equal to the
  // index of the request in `mine`.
  for (uint64_t seq = mine.size(); !stop_.load(); ++seq) {
    // A kept-alive connection would go on talking to the old port, so it is dropped when the port
    // changes.
    if (int now = port_.load(); now != port) {
      port = now;
      http.Close();
      http.set_port(port);
    }
    const std::string time = NowRFC3339();
    body = "[";
    // Client 2's request 5 with two pings carries "c2-5-0" and "c2-5-1"; ParseSessionId undoes
    // this format, so the two must change together.
    for (int j = 0; j < options_.pings_per_request; ++j) {
      if (j > 0) body += ',';
      body += "{\"clusterId\":\"" + options_.cluster + "\",\"appInstanceId\":\"c" +
              std::to_string(client) + "\",\"sessionId\":\"" + prefix + std::to_string(seq) + "-" +
              std::to_string(j) + "\",\"component\":\"load\",\"time\":\"" + time +
              "\",\"features\":524288}";
    }
    body += "]";
    HttpReply r = http.RoundTrip(MakeRequest("POST", "/usage/features", body));
    const bool proxy_lost = options_.behind_proxy && r.outcome == Outcome::kFailed &&
                            (r.status == 502 || r.status == 504);
    const Outcome outcome = proxy_lost ? Outcome::kNoReply : r.outcome;
    mine.push_back(outcome);
    counts_[static_cast<int>(outcome)].fetch_add(1);
    int64_t ns = r.latency.count();
    int64_t seen = max_latency_ns_.load();
    // Raises the shared maximum without a lock. A failed exchange reloads `seen`, and the loop
    // ends as soon as another thread has stored a value at least as large.
    while (ns > seen && !max_latency_ns_.compare_exchange_weak(seen, ns)) {
    }
    if (r.outcome == Outcome::kFailed) {  // proxy_lost replies too
      std::string key = std::to_string(r.status) + " " + r.body.substr(0, 200);
      while (!key.empty() && key.back() == '\n') key.pop_back();
      std::lock_guard lock(mu_);
      // Bounds the map when replies differ each time: after 50 distinct keys, new ones are counted
      // together, while known ones keep their own count.
      if (failures_.size() < 50 || failures_.contains(key)) {
        ++failures_[key];
      } else {
        ++failures_["(other failures)"];
      }
    }
    // Keeps the client from spinning through requests while the instance is down.
    if (outcome == Outcome::kUnsent || proxy_lost) std::this_thread::sleep_for(20ms);
  }
}

LoadTally PingLoad::Check(const std::vector<std::string>& stored_session_ids) const {
  LoadTally t;
  const size_t per = static_cast<size_t>(options_.pings_per_request);
  t.pings_per_request = per;
  // Rows found per ping, client by client.
  std::vector<std::vector<uint8_t>> found(outcomes_.size());
  // One counter per ping, laid out request by request: with 3 pings per request, ping 2 of request
  // 4 is at 4 * 3 + 2 = 14.
  for (size_t c = 0; c < outcomes_.size(); ++c) found[c].assign(outcomes_[c].size() * per, 0);
  for (const auto& id : stored_session_ids) {
    uint64_t client, request, ping;
    // All three numbers are checked before they are used as indexes, since the ids come from the
    // database and may not be the load's.
    if (!ParseSessionId(id, client, request, ping) || client >= found.size() || ping >= per ||
        request >= outcomes_[client].size()) {
      ++t.unknown;
      continue;
    }
    ++t.found_pings;
    uint8_t& n = found[client][request * per + ping];
    if (n > 0) ++t.duplicates;
    // The counter stops at 255. Wrapping to 0 would make a stored ping look missing.
    if (n < 255) ++n;
  }
  for (size_t c = 0; c < outcomes_.size(); ++c) {
    for (size_t r = 0; r < outcomes_[c].size(); ++r) {
      size_t rows = 0;
      // Counts pings that have a row, not rows, so duplicates cannot hide a loss.
      for (size_t j = 0; j < per; ++j) rows += found[c][r * per + j] > 0 ? 1 : 0;
      if (rows != 0 && rows != per) ++t.partial;
      ++t.requests;
      switch (outcomes_[c][r]) {
        case Outcome::kAcked:
          ++t.acked;
          t.acked_pings += per;
          // An acknowledged request of 5 pings with 3 stored adds 2 to `lost` and also counts as
          // partial.
          t.lost += per - rows;
          break;
        case Outcome::kFailed:
          ++t.failed;
          t.stored_after_failure += rows;
          break;
        case Outcome::kNoReply:
          ++t.no_reply;
          // Both results are allowed without a reply, so this is only reported; ok() does not look
          // at it.
          if (rows > 0) ++t.no_reply_stored;
          break;
        case Outcome::kUnsent:
          ++t.unsent;
          t.stored_unsent += rows;
          break;
      }
    }
  }
  t.failures = failures();
  return t;
}

Result<std::vector<std::string>> QueryColumn(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    return Error("connect: " + msg);
  }
  // PQexec runs all statements in `sql` and returns the result of the last one, or of the one that
  // failed.
  PGresult* res = PQexec(conn, sql.c_str());
  auto status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    // The message belongs to the result, so it is copied before PQclear frees it. The connection
    // has to be finished on each path, even after a failed connect.
    std::string msg = PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    return Error(msg);
  }
  std::vector<std::string> out;
  if (status == PGRES_TUPLES_OK) {
    const int rows = PQntuples(res);
    out.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      out.emplace_back(PQgetvalue(res, i, 0), static_cast<size_t>(PQgetlength(res, i, 0)));
    }
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

Result<std::vector<std::string>> BusyQueries(const std::string& conninfo,
                                             const std::string& dbname) {
  // Leaves out this probe's own session and the server's background processes. "idle in
  // transaction" differs from 'idle' and is therefore listed, as such a session can still hold
  // locks.
  return QueryColumn(
      conninfo, "SELECT state || ': ' || query FROM pg_stat_activity WHERE datname = '" + dbname +
                    "' AND pid <> pg_backend_pid() AND backend_type = 'client backend' "
                    "AND state <> 'idle'");
}

std::vector<std::string> WaitUntilNoBusyQueries(const std::string& conninfo,
                                                const std::string& dbname,
                                                std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds* took) {
  const auto start = Clock::now();
  std::vector<std::string> last;
  for (;;) {
    auto busy = BusyQueries(conninfo, dbname);
    // A failed probe counts as busy, so an unreachable database is never reported as having no
    // queries left.
    last = busy.ok() ? *busy : std::vector<std::string>{"probe failed: " + busy.error().message()};
    if (last.empty() || Clock::now() - start >= timeout) break;
    std::this_thread::sleep_for(50ms);
  }
  if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return last;
}

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon makes the whole field name match. From "VmRSS:   12345 kB" strtol skips the blanks,
  // reads 12345 and stops at the unit.
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(want)) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  }
  return -1;
}

std::string Exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  std::string out;
  int fd = ConnectTo(port);
  if (fd < 0) return out;
  // Non-blocking, so that a large send cannot hold up the loop while the server is itself waiting
  // for its answer to be read.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + timeout;
  size_t off = 0;
  char buf[65536];
  for (;;) {
    // Once the server answers, the rest of the request is not sent.
    const bool sending = off < request.size() && out.empty();
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    // Reading comes before sending, so an early answer is noticed before more of the request goes
    // out. After a hang-up recv still delivers what was buffered, then reports the end.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (sending && (p.revents & POLLOUT)) {
      size_t chunk = std::min<size_t>(request.size() - off, 256 * 1024);
      ssize_t n = send(fd, request.data() + off, chunk, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        off = request.size();  // refused: keep reading what was answered
      }
    }
  }
  close(fd);
  return out;
}

size_t SendSomeReadSomeAndClose(int port, std::string_view request, size_t send_bytes,
                                size_t read_bytes, std::chrono::milliseconds timeout) {
  int fd = ConnectTo(port);
  if (fd < 0) return 0;
  const auto deadline = Clock::now() + timeout;
  SendAll(fd, request.substr(0, std::min(send_bytes, request.size())), deadline);
  size_t got = 0;
  char buf[16384];
  while (got < read_bytes) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    // Never takes more than `read_bytes` from the socket; what the server sent beyond that is
    // still unread when the socket is closed.
    ssize_t n = recv(fd, buf, std::min(sizeof buf, read_bytes - got), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got;
}

StalledReader::StalledReader(int port, std::string_view request) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Set before connecting, so that the window offered is small from the
  // start.
  int rcvbuf = 4096;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  SendAll(fd_, request, Clock::now() + 10s);
}

StalledReader::~StalledReader() {
  if (fd_ >= 0) close(fd_);
}

// An error such as a reset counts as closed, as does a connection that was never made. Reading
// reopens the receive window, so the server can go on sending and the stall is over once this is
// called.
bool StalledReader::Closed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

int StatusOf(std::string_view raw) {
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.")) return 0;
  // The three digits are copied because a string_view need not be followed by a terminator, which
  // atoi relies on.
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

std::string BodyOf(std::string_view raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return "";
  std::string_view head = raw.substr(0, end);
  std::string_view body = raw.substr(end + 4);
  std::string lower = util::Lower(head);
  // The leading CRLF ties the match to the start of a header line; the status line always comes
  // first, so no header is missed by it.
  if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos) return std::string(body);
  std::string out;
  while (!body.empty()) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t size = std::strtoull(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
    if (size == 0) break;
    // For "5", CRLF, "hello", CRLF, `eol` is 1: five bytes are taken from offset 3, and 1 + 2 + 5
    // + 2 = 10 are skipped. In a reply that was cut off, substr yields what is there, and the
    // check below ends the loop before remove_prefix could pass the end.
    out.append(body.substr(eol + 2, size));
    if (eol + 2 + size + 2 > body.size()) break;
    body.remove_prefix(eol + 2 + size + 2);
  }
  return out;
}

// An error, no row, NULL and an empty value all give "", so a caller that must tell them apart
// needs QueryColumn.
std::string Scalar(const std::string& conninfo, const std::string& sql) {
  auto col = QueryColumn(conninfo, sql);
  return col.ok() && !col->empty() ? (*col)[0] : "";
}

}  // namespace nalu::testing
