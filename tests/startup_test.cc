// Start-up and shutdown of the real binary: configuration errors, serving
// HTTP and HTTPS (also with client certificates), signals (SIGHUP reloading the TLS pair), a busy
// port and the shutdown deadline.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "storage/testing/apply_migrations.h"
#include "support/pg_process.h"
#include "support/server_process.h"
#include "util/testing/temp_dir.h"
#include "util/testing/test_pki.h"

namespace nalu::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using StartupTest = PgProcessTest;

// Waits until the child's standard error holds `text`.
bool WaitForStderr(ServerProcess& p, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (p.Stderr().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !p.Running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A kept-alive HTTPS connection to 127.0.0.1:port that does not verify the
// server.
class TLSConnection {
 public:
  explicit TLSConnection(int port) : ctx_(asio::ssl::context::tls_client), stream_(io_, ctx_) {
    ctx_.set_verify_mode(asio::ssl::verify_none);
    stream_.next_layer().connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    stream_.handshake(asio::ssl::stream_base::client);
  }

  // The common name of the certificate the server presented.
  std::string PeerName() {
    X509* peer = SSL_get1_peer_certificate(stream_.native_handle());
    if (peer == nullptr) return "";
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
  }

  // GET `target`; the response's status.
  int Get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(stream_, asio::buffer(req));
    bhttp::response<bhttp::string_body> r;
    bhttp::read(stream_, buf_, r);
    return r.result_int();
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  boost::beast::flat_buffer buf_;
};

TEST(ConfigExitTest, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-migrate=maybe"}, 2, "invalid boolean value \"maybe\" for -migrate: parse error"},
      {{"-address"}, 2, "flag needs an argument: -address"},
      {{"-h"}, 0, "address to listen on"},
      {{"--help"}, 0, "Usage of"},
  };
  for (const auto& c : cases) {
    ServerProcess p(NALU_SERVER_BINARY, c.args, BaseEnv());
    EXPECT_EQ(p.Wait(10s), c.code) << c.args[0];
    EXPECT_THAT(p.Stderr(), HasSubstr(c.text)) << c.args[0];
  }
}

TEST(ConfigExitTest, FatalConfigurationErrors) {
  std::string empty = "/tmp/nalu-empty-config.yaml";
  std::ofstream(empty).close();
  auto bad_env = BaseEnv();
  bad_env["MIGRATE"] = "";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* text;
  } cases[] = {
      {{"-config", empty},
       BaseEnv(),
       "level=fatal msg=\"shutting down due to error: read config from file: EOF\""},
      {{}, bad_env, "msg=\"shutting down due to error: failed to read config from env: "},
      {{"-tlsclientca", "/etc/ca.pem"},
       BaseEnv(),
       "msg=\"shutting down due to error: invalid configuration: tls-client-ca needs tls-cert "
       "and tls-key: client certificates are only checked over https\""},
      {{"-tlscert", "c.pem", "-tlskey", "k.pem", "-tlsclientca", "/nonexistent/ca.pem"},
       BaseEnv(),
       "msg=\"shutting down due to error: failed to load the tls client ca: open "
       "/nonexistent/ca.pem: no such file or directory\""},
  };
  for (const auto& c : cases) {
    ServerProcess p(NALU_SERVER_BINARY, c.args, c.env);
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr(c.text));
    EXPECT_THAT(p.Stderr(), HasSubstr("step=setup"));
  }
}

TEST(ConfigExitTest, UnreachableDatabaseIsFatalWithoutPassword) {
  auto env = BaseEnv();
  int dead = FreePort();
  env["POSTGRES_CONNECTION_STRING"] =
      "postgresql://naluvex:s3cretpw@127.0.0.1:" + std::to_string(dead) + "/x?sslmode=disable";
  ServerProcess p(NALU_SERVER_BINARY, {"-address", "127.0.0.1:" + std::to_string(FreePort())}, env);
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_THAT(p.Stderr(),
              HasSubstr("shutting down due to error: failed to setup quorel: failed to initalize "
                        "migrator: "));
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("s3cretpw")));

  // With the level panic the fatal entry is suppressed, the exit status is not.
  ServerProcess quiet(NALU_SERVER_BINARY, {"-log-level", "panic"}, env);
  EXPECT_EQ(quiet.Wait(20s), 1);
  EXPECT_EQ(quiet.Stderr(), "");
}

TEST_F(StartupTest, ServesAndStopsOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    int port = FreePort();
    ServerProcess p(NALU_SERVER_BINARY, {"-address", "127.0.0.1:" + std::to_string(port)},
                    EnvWithDatabase());
    ASSERT_TRUE(p.WaitForPort(port, 30s)) << p.Stderr();
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string reply = RawHttp(port, request);
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 404"));
    EXPECT_THAT(reply, HasSubstr("\r\n\r\n404 page not found\n"));
    // SIGHUP reloads (here: nothing) and the service goes on.
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitForStderr(p, "msg=\"SIGHUP: no files to reload\"", 10s)) << p.Stderr();
    EXPECT_TRUE(p.Running());
    EXPECT_THAT(RawHttp(port, request), HasSubstr("HTTP/1.1 404"));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(10s), 0) << sig << p.Stderr();
    EXPECT_THAT(UnexpectedErrorLines(p.Stderr()), ::testing::IsEmpty());
    // One info line when serving begins, one when shutdown has finished, in
    // this order.
    const std::string serving =
        "level=info msg=\"serving HTTP on 127.0.0.1:" + std::to_string(port) + ": version 23.1, ";
    EXPECT_THAT(p.Stderr(), ::testing::ContainsRegex(
                                "msg=\"serving HTTP on [^\"]*, [1-9][0-9]* worker threads, "
                                "schema version " +
                                std::to_string(storage::testing::kNewestVersion) +
                                "\" caller=\"entry.cc:[0-9]+\" "
                                "periodic=false step=setup token=\n"));
    const std::string finished = "level=info msg=\"shutdown finished\"";
    ASSERT_THAT(p.Stderr(), HasSubstr(serving));
    ASSERT_THAT(p.Stderr(), HasSubstr(finished));
    EXPECT_LT(p.Stderr().find(serving), p.Stderr().find(finished));
  }
}

TEST_F(StartupTest, OnlyCertServesPlainHttp) {
  int port = FreePort();
  ServerProcess p(NALU_SERVER_BINARY,
                  {"-address", "127.0.0.1:" + std::to_string(port), "-tlscert", "/nonexistent.pem"},
                  EnvWithDatabase());
  ASSERT_TRUE(p.WaitForPort(port, 30s)) << p.Stderr();
  EXPECT_THAT(RawHttp(port, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              HasSubstr("HTTP/1.1 404"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("level=warning")));
}

TEST_F(StartupTest, ServesHttps) {
  std::string dir = "/tmp/nalu-tls-" + std::to_string(getpid());
  int rc = 0;
  RunCommand("mkdir -p " + dir +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
                 "/CN=localhost -keyout " +
                 dir + "/key.pem -out " + dir + "/cert.pem 2>&1",
             &rc);
  ASSERT_EQ(rc, 0);
  int port = FreePort();
  ServerProcess p(NALU_SERVER_BINARY,
                  {"-address", "127.0.0.1:" + std::to_string(port), "-tlscert", dir + "/cert.pem",
                   "-tlskey", dir + "/key.pem"},
                  EnvWithDatabase());
  ASSERT_TRUE(p.WaitForPort(port, 30s)) << p.Stderr();
  std::string out = RunCommand(
      "curl -sk -o - -w '|%{http_code}' https://127.0.0.1:" + std::to_string(port) + "/nothing");
  EXPECT_EQ(out, "404 page not found\n|404");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("msg=\"serving HTTPS on 127.0.0.1:" + std::to_string(port)));
  RunCommand("rm -rf " + dir);
}

TEST_F(StartupTest, ServesHttpsOnlyToClientsWithACertificateFromTheClientCA) {
  TempDir dir("nalu-mtls");
  TestPKI pki(dir.path());
  std::string out;
  int rc = 0;
  out = RunCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=localhost -keyout " +
          dir.path() + "/server.key -out " + dir.path() + "/server.crt 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(pki.MakeCA("client-ca", &out)) << out;
  ASSERT_TRUE(pki.MakeCA("other-ca", &out)) << out;
  ASSERT_TRUE(pki.MakeClient("billing", "client-ca", &out)) << out;
  ASSERT_TRUE(pki.MakeClient("stranger", "other-ca", &out)) << out;
  int port = FreePort();
  ServerProcess p(
      NALU_SERVER_BINARY,
      {"-address", "127.0.0.1:" + std::to_string(port), "-tlscert", dir.path() + "/server.crt",
       "-tlskey", dir.path() + "/server.key", "-tlsclientca", pki.crt("client-ca")},
      EnvWithDatabase());
  ASSERT_TRUE(p.WaitForPort(port, 30s)) << p.Stderr();
  struct Case {
    const char* client;  // "" for none
    std::string want;    // curl's status, or 000 when the handshake failed
  } cases[] = {
      {"billing", "200"},
      {"", "000"},
      {"stranger", "000"},
  };
  for (const auto& c : cases) {
    std::string cert;
    if (*c.client != '\0') cert = " --cert " + pki.crt(c.client) + " --key " + pki.key(c.client);
    std::string got = RunCommand("curl -s -k -o /dev/null -w '%{http_code}'" + cert +
                                     " https://127.0.0.1:" + std::to_string(port) + "/healthz",
                                 &rc);
    EXPECT_EQ(got, c.want) << c.client;
    EXPECT_EQ(rc == 0, c.want == "200") << c.client << ": curl exit " << rc;
  }
  // SIGHUP reads the client CA again with the pair.
  p.Signal(SIGHUP);
  ASSERT_TRUE(WaitForStderr(p, "msg=\"reloaded the TLS certificate, key and client CA\"", 10s))
      << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
  EXPECT_THAT(UnexpectedErrorLines(p.Stderr()), ::testing::IsEmpty());
}

TEST_F(StartupTest, SighupReloadsTheCertificateForNewConnections) {
  const std::string dir = "/tmp/nalu-tls-reload-" + std::to_string(getpid());
  auto make_pair = [&](const std::string& cn) {
    int rc = 0;
    std::string out = RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
        "-nodes -days 1 -subj /CN=" +
            cn + " -keyout " + dir + "/" + cn + ".key -out " + dir + "/" + cn + ".crt 2>&1",
        &rc);
    ASSERT_EQ(rc, 0) << out;
  };
  RunCommand("mkdir -p " + dir);
  make_pair("first");
  make_pair("second");
  make_pair("other");
  RunCommand("cp " + dir + "/first.crt " + dir + "/server.crt && cp " + dir + "/first.key " + dir +
             "/server.key");
  int port = FreePort();
  ServerProcess p(NALU_SERVER_BINARY,
                  {"-address", "127.0.0.1:" + std::to_string(port), "-tlscert", dir + "/server.crt",
                   "-tlskey", dir + "/server.key"},
                  EnvWithDatabase());
  ASSERT_TRUE(p.WaitForPort(port, 30s)) << p.Stderr();
  TLSConnection kept(port);
  EXPECT_EQ(kept.PeerName(), "first");
  EXPECT_EQ(kept.Get("/healthz"), 200);

  // Renewed in place, then HUP: new connections get the new pair, the open
  // one goes on.
  RunCommand("cp " + dir + "/second.crt " + dir + "/server.crt && cp " + dir + "/second.key " +
             dir + "/server.key");
  p.Signal(SIGHUP);
  ASSERT_TRUE(WaitForStderr(p, "msg=\"reloaded the TLS certificate and key\"", 10s)) << p.Stderr();
  EXPECT_EQ(TLSConnection(port).PeerName(), "second");
  EXPECT_EQ(kept.Get("/healthz"), 200);

  // A key that does not fit: logged, and the last good pair stays.
  RunCommand("cp " + dir + "/other.key " + dir + "/server.key");
  p.Signal(SIGHUP);
  const std::string failed =
      "level=error msg=\"failed to reload the TLS certificate and key, keeping the previous "
      "ones: tls: failed to load private key " +
      dir + "/server.key: key values mismatch";
  ASSERT_TRUE(WaitForStderr(p, failed, 10s)) << p.Stderr();
  TLSConnection after_failure(port);
  EXPECT_EQ(after_failure.PeerName(), "second");
  EXPECT_EQ(after_failure.Get("/healthz"), 200);
  EXPECT_EQ(kept.Get("/healthz"), 200);

  EXPECT_TRUE(p.Running());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
  auto errors = UnexpectedErrorLines(p.Stderr());
  ASSERT_EQ(errors.size(), 1u) << p.Stderr();
  EXPECT_THAT(errors[0], HasSubstr(failed));
  RunCommand("rm -rf " + dir);
}

TEST_F(StartupTest, UnreadableTlsFilesEndInOrderlyShutdown) {
  int port = FreePort();
  ServerProcess p(NALU_SERVER_BINARY,
                  {"-address", "127.0.0.1:" + std::to_string(port), "-tlscert",
                   "/nonexistent/c.pem", "-tlskey", "/nonexistent/k.pem"},
                  EnvWithDatabase());
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("level=error msg=\"failed to start https server: "));
  // The listener never opened: nothing was served, and the shutdown still ends.
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("msg=\"serving")));
  EXPECT_THAT(p.Stderr(), HasSubstr("msg=\"shutdown finished\""));
}

TEST_F(StartupTest, BusyPortEndsInOrderlyShutdown) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  listen(s, 1);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ServerProcess p(NALU_SERVER_BINARY, {"-address", "127.0.0.1:" + std::to_string(port)},
                  EnvWithDatabase());
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("level=error msg=\"failed to start server: "));
  EXPECT_THAT(p.Stderr(), HasSubstr("address already in use"));
  close(s);
}

TEST_F(StartupTest, ShutdownDeadlineIsLogged) {
  int port = FreePort();
  ServerProcess p(NALU_SERVER_BINARY, {"-address", "127.0.0.1:" + std::to_string(port)},
                  EnvWithDatabase());
  ASSERT_TRUE(p.WaitForPort(port, 30s)) << p.Stderr();
  // A request whose body never completes keeps its connection active.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The server has read the header once it asks for the body, so the
  // connection is busy, not idle, when the signal comes.
  std::string head =
      "POST /version HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
      "Expect: 100-continue\r\n\r\n";
  ASSERT_EQ(write(s, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd pfd{s, POLLIN, 0};
    ASSERT_GT(poll(&pfd, 1, 30000), 0) << "no 100 Continue";
    char buf[256];
    ssize_t n = read(s, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_THAT(got, ::testing::StartsWith("HTTP/1.1 100 Continue\r\n"));
  std::string partial = "{\"major\"";
  ASSERT_EQ(write(s, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_THAT(p.Stderr(),
              HasSubstr("level=error msg=\"failed server shutdown: context deadline exceeded\""));
  close(s);
}

}  // namespace
}  // namespace nalu::testing
