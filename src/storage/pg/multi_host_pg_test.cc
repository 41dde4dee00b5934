// Connection strings that list several hosts, against real servers: the
// shared test server (writable), a private cluster whose sessions are
// read-only (default_transaction_read_only, which libpq's read-write check
// reads as a standby's), a port that refuses connections and a listener that
// never answers. Whatever the order, the pool connects to the server that
// target_session_attrs asks for, each host bounded by the connect time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "storage/pg/pool.h"
#include "util/run_sync.h"
#include "util/testing/shell.h"

namespace nalu::pg {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> Shell(const std::string& cmd) {
  nalu::testing::ShellResult r = nalu::testing::Shell(cmd);
  if (!r.ok()) return std::nullopt;
  return std::move(r.output);
}

std::string Script(const std::string& args) {
  return std::string(NALU_SOURCE_DIR) + "/scripts/" + args + " 2>&1";
}

// A loopback socket on a port of its own: listening (the kernel completes the
// handshake and nobody ever answers) or only bound (connections refused).
class Socket {
 public:
  explicit Socket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    if (listening) ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Socket() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::map<std::string, std::string> Settings(const char* dsn) {
  std::map<std::string, std::string> out;
  PQconninfoOption* opts = PQconninfoParse(dsn, nullptr);
  if (opts == nullptr) return out;
  for (auto* o = opts; o->keyword; ++o) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

class MultiHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dsn = std::getenv("PG_TEST_DSN");
    if (dsn == nullptr) return;
    auto s = Settings(dsn);
    password_ = s["password"];
    primary_port_ = std::stoi(s.count("port") ? s["port"] : "5432");
    char tmpl[] = "/tmp/nalu-multi-host.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    auto port = Shell(Script("free-port"));
    if (!port || !Shell(Script("pg start " + dir_ + " " + std::to_string(std::stoi(*port)))))
      return;
    // Same superuser password as the primary: one string serves both.
    // Each -c on its own: ALTER SYSTEM refuses a transaction block.
    const std::string psql =
        "pg psql " + dir_ +
        " -d postgres -q -v ON_ERROR_STOP=1 -c \"ALTER ROLE postgres PASSWORD '" + password_ +
        "'\" -c \"ALTER SYSTEM SET default_transaction_read_only = on\" -c "
        "\"SELECT pg_reload_conf()\"";
    if (!Shell(Script(psql))) return;
    read_only_port_ = std::stoi(*port);
  }
  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    Shell(Script("pg stop " + dir_));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (std::getenv("PG_TEST_DSN") == nullptr) GTEST_SKIP() << "PG_TEST_DSN not set";
    ASSERT_NE(read_only_port_, 0) << "the read-only cluster did not start";
  }

  // The port of the server a pool over `conn_string` reaches, or its error.
  Result<int> ServerPort(const std::string& conn_string) {
    auto config = ParsePoolConfig(conn_string, 1);
    if (!config.ok()) return config.error();
    auto pool = Pool::Create(*config, cancels_);
    return RunSync([&]() -> asio::awaitable<Result<int>> {
      auto lease = co_await pool->Acquire(Context::Background());
      if (!lease.ok()) co_return lease.error();
      auto res = co_await (*lease)->Query(Context::Background(), "SELECT current_setting('port')");
      if (!res.ok()) co_return res.error();
      co_return std::stoi(std::string(res->row(0).Text(0)));
    }());
  }

  static inline std::string dir_;
  static inline std::string password_;
  static inline int primary_port_ = 0;
  static inline int read_only_port_ = 0;
  CancelSender cancels_;
};

TEST_F(MultiHostTest, ConnectsToTheServerTheSessionAttributesAskForWhateverTheOrder) {
  Socket refused(false), silent(true);
  enum Host { kPrimary, kReadOnly, kDown, kSlow };
  auto port_of = [&](Host h) {
    switch (h) {
      case kPrimary:
        return primary_port_;
      case kReadOnly:
        return read_only_port_;
      case kDown:
        return refused.port();
      case kSlow:
        return silent.port();
    }
    return 0;
  };
  struct Case {
    std::vector<Host> hosts;
    const char* attrs;
    Host want;
  } cases[] = {
      {{kDown, kReadOnly, kPrimary}, "read-write", kPrimary},
      {{kReadOnly, kSlow, kPrimary}, "read-write", kPrimary},
      {{kSlow, kPrimary}, "read-write", kPrimary},
      {{kPrimary, kReadOnly}, "read-write", kPrimary},
      // The other attributes keep their meaning host by host: "primary" asks
      // for a server not in recovery, which a read-only one is not.
      {{kSlow, kDown, kReadOnly, kPrimary}, "primary", kReadOnly},
      {{kDown, kReadOnly, kPrimary}, "any", kReadOnly},
      {{kPrimary, kSlow, kReadOnly}, "read-only", kReadOnly},
  };
  // The silent host costs the whole limit each time it is tried; the limit
  // still leaves the real servers ample time on a loaded machine.
  const std::string timeout = "3";
  for (const Case& c : cases) {
    std::string uri_hosts, kv_hosts, kv_ports, trace;
    for (Host h : c.hosts) {
      const std::string p = std::to_string(port_of(h));
      uri_hosts += (uri_hosts.empty() ? "" : ",") + std::string("127.0.0.1:") + p;
      kv_hosts += (kv_hosts.empty() ? "" : ",") + std::string("127.0.0.1");
      kv_ports += (kv_ports.empty() ? "" : ",") + p;
      trace += std::to_string(h) + " ";
    }
    const std::string forms[] = {
        "postgresql://postgres:" + password_ + "@" + uri_hosts +
            "/postgres?sslmode=disable&connect_timeout=" + timeout +
            "&target_session_attrs=" + c.attrs,
        "host=" + kv_hosts + " port=" + kv_ports + " user=postgres password='" + password_ +
            "' dbname=postgres sslmode=disable connect_timeout=" + timeout +
            " target_session_attrs=" + c.attrs,
    };
    for (const std::string& s : forms) {
      auto port = ServerPort(s);
      ASSERT_TRUE(port.ok()) << trace << c.attrs << ": " << port.error().message();
      EXPECT_EQ(*port, port_of(c.want))
          << trace << c.attrs << (s[0] == 'p' ? " URI" : " key=value");
    }
  }
}

TEST_F(MultiHostTest, WhenNoHostFitsTheErrorNamesEachHostsFailureWithoutThePassword) {
  Socket refused(false), silent(true);
  const std::string s =
      "postgresql://postgres:" + password_ + "@127.0.0.1:" + std::to_string(refused.port()) +
      ",127.0.0.1:" + std::to_string(silent.port()) +
      ",127.0.0.1:" + std::to_string(read_only_port_) +
      "/postgres?sslmode=disable&connect_timeout=3&target_session_attrs=read-write";
  auto port = ServerPort(s);
  ASSERT_FALSE(port.ok());
  const std::string& msg = port.error().message();
  EXPECT_NE(msg.find("port " + std::to_string(refused.port()) + " failed: Connection refused"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("127.0.0.1:" + std::to_string(silent.port()) +
                     ": could not connect to the database within 3s"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("session is read-only"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(password_), std::string::npos) << msg;
}

}  // namespace
}  // namespace nalu::pg
