// HTTPS: keep-alive over TLS, the offered suites and versions, reloading
// the certificate pair, and client certificates checked against a CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
#include "http/testing/test_server.h"
#include "http/tls_server_context.h"
#include "util/testing/shell.h"
#include "util/testing/temp_dir.h"
#include "util/testing/test_pki.h"

namespace nalu::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using testing::EchoHandler;
using ::testing::HasSubstr;
using testing::ReadResponse;
using testing::ReadsEOF;
using testing::Response;
using testing::SendRaw;
using testing::TestServer;

// Runs a shell command; returns its standard output and error, and its exit
// status in `rc`.
std::string Shell(const std::string& cmd, int* rc) {
  nalu::testing::ShellResult r = nalu::testing::Shell(cmd + " 2>&1");
  *rc = r.status;
  return std::move(r.output);
}

class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override { MakePair("rsa:2048", "localhost", cert(), key()); }

  // A self-signed certificate for `cn` and its key, of the `openssl req
  // -newkey` kind `kind`.
  void MakePair(const std::string& kind, const std::string& cn, const std::string& cert_path,
                const std::string& key_path) {
    int rc = 0;
    std::string out =
        Shell("openssl req -x509 -newkey " + kind + " -nodes -days 1 -subj /CN=" + cn +
                  " -keyout " + key_path + " -out " + cert_path,
              &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  std::string cert() const { return path("cert.pem"); }
  std::string key() const { return path("key.pem"); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  ServerOptions TLSOptions() const {
    ServerOptions opts;
    opts.tls_cert = cert();
    opts.tls_key = key();
    return opts;
  }

  nalu::testing::TempDir dir_{"nalu-tls"};
};

// A TLS client connection that does not verify the server.
class TLSClient {
 public:
  explicit TLSClient(TestServer& ts) : ctx_(asio::ssl::context::tls_client) {
    ctx_.set_verify_mode(asio::ssl::verify_none);
    stream_.emplace(ts.Connect(), ctx_);
    stream_->handshake(asio::ssl::stream_base::client);
  }

  // The common name of the certificate the server presented.
  std::string PeerName() {
    X509* peer = SSL_get1_peer_certificate(stream_->native_handle());
    if (peer == nullptr) return "";
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
  }

  // GET `target` on the kept-alive connection; the response's status.
  int Get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    asio::write(*stream_, asio::buffer(req));
    Response r;
    bhttp::read(*stream_, buf_, r);
    return r.result_int();
  }

 private:
  asio::ssl::context ctx_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  boost::beast::flat_buffer buf_;
};

TEST_F(TLSServerTest, ServesHTTPSWithKeepAlive) {
  TestServer ts(EchoHandler(), TLSOptions());
  ASSERT_TRUE(ts.Start().ok());
  EXPECT_TRUE(ts.server().tls());

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(ts.Connect(), ctx);
  stream.handshake(asio::ssl::stream_base::client);
  boost::beast::flat_buffer buf;
  for (std::string path : {"/one", "/two"}) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    asio::write(stream, asio::buffer(req));
    Response r;
    bhttp::read(stream, buf, r);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_THAT(r.body(), HasSubstr("path=" + path + "\n"));
  }

  // Plain HTTP to the TLS port gets no answer.
  auto plain = ts.Connect();
  SendRaw(plain, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  boost::beast::flat_buffer pbuf;
  EXPECT_TRUE(ReadsEOF(plain, pbuf));
}

TEST_F(TLSServerTest, OnlyCertificateMeansPlainHTTP) {
  ServerOptions opts;
  opts.tls_cert = cert();
  TestServer ts(EchoHandler(), opts);
  ASSERT_TRUE(ts.Start().ok());
  EXPECT_FALSE(ts.server().tls());
  auto s = ts.Connect();
  SendRaw(s, "GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
  boost::beast::flat_buffer buf;
  EXPECT_EQ(ReadResponse(s, buf).result_int(), 200);
}

TEST_F(TLSServerTest, OffersOnlyForwardSecretAEADSuitesOnTLS12AndTLS13) {
  TestServer ts(EchoHandler(), TLSOptions());
  ASSERT_TRUE(ts.Start().ok());
  // The client's own security level would refuse some of these before the
  // server could; level 0 lets it offer them.
  struct Case {
    const char* client_args;
    const char* protocol;  // empty: refused
    const char* suite;     // empty: any
  } cases[] = {
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"-tls1_2", "TLSv1.2", ""},
      {"-tls1_3", "TLSv1.3", ""},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLSv1.3",
       "TLS_CHACHA20_POLY1305_SHA256"},
      {"", "TLSv1.3", ""},
      // Static RSA key exchange: no forward secrecy.
      {"-tls1_2 -cipher AES128-SHA:@SECLEVEL=0", "", ""},
      {"-tls1_2 -cipher AES256-GCM-SHA384:@SECLEVEL=0", "", ""},
      // Forward secret, but CBC with SHA-1, or finite-field DH.
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0", "", ""},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384:@SECLEVEL=0", "", ""},
      {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "", ""},
      // Old protocols, whatever the suite.
      {"-tls1_1 -cipher DEFAULT:@SECLEVEL=0", "", ""},
      {"-tls1 -cipher DEFAULT:@SECLEVEL=0", "", ""},
  };
  for (const auto& c : cases) {
    int rc = 0;
    std::string out =
        Shell("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(ts.server().port()) +
                  " " + c.client_args + " </dev/null",
              &rc);
    if (*c.protocol == '\0') {
      EXPECT_NE(rc, 0) << c.client_args << "\n" << out;
      EXPECT_THAT(out, ::testing::Not(HasSubstr("Protocol version:"))) << c.client_args;
      continue;
    }
    EXPECT_EQ(rc, 0) << c.client_args << "\n" << out;
    EXPECT_THAT(out, HasSubstr(std::string("Protocol version: ") + c.protocol + "\n"))
        << c.client_args << "\n"
        << out;
    if (*c.suite != '\0') {
      EXPECT_THAT(out, HasSubstr(std::string("Ciphersuite: ") + c.suite + "\n"))
          << c.client_args << "\n"
          << out;
    }
  }
}

TEST_F(TLSServerTest, ReloadGivesNewConnectionsTheNewPairAndKeepsItWhenTheNextFails) {
  // Quick EC keys; the first pair replaces the fixture's.
  const std::string kEC = "ec -pkeyopt ec_paramgen_curve:P-256";
  MakePair(kEC, "first", cert(), key());
  MakePair(kEC, "second", path("second-cert.pem"), path("second-key.pem"));
  MakePair(kEC, "other", path("other-cert.pem"), path("other-key.pem"));
  TestServer ts(EchoHandler(), TLSOptions());
  ASSERT_TRUE(ts.Start().ok());

  TLSClient before(ts);
  EXPECT_EQ(before.PeerName(), "first");
  EXPECT_EQ(before.Get("/a"), 200);

  // Renewed in place, as an ACME client does.
  using std::filesystem::copy_options;
  std::filesystem::copy_file(path("second-cert.pem"), cert(), copy_options::overwrite_existing);
  std::filesystem::copy_file(path("second-key.pem"), key(), copy_options::overwrite_existing);
  // Until the reload, new connections get the pair loaded at start.
  EXPECT_EQ(TLSClient(ts).PeerName(), "first");
  ASSERT_TRUE(ts.server().ReloadTLS().ok());
  TLSClient after(ts);
  EXPECT_EQ(after.PeerName(), "second");
  EXPECT_EQ(after.Get("/b"), 200);
  // The connection opened before goes on with its own session.
  EXPECT_EQ(before.Get("/c"), 200);

  // A pair that fails to load leaves the last good one in use.
  struct Broken {
    const char* name;
    std::function<void()> write;
    const char* error;
  } broken[] = {
      {"key of another certificate",
       [&] {
         std::filesystem::copy_file(path("other-key.pem"), key(), copy_options::overwrite_existing);
       },
       "tls: failed to load private key "},
      {"certificate not PEM",
       [&] {
         std::ofstream(cert()) << "not a certificate\n";
         std::filesystem::copy_file(path("second-key.pem"), key(),
                                    copy_options::overwrite_existing);
       },
       "tls: failed to load certificate "},
      {"key missing", [&] { std::filesystem::remove(key()); }, "open "},
  };
  for (const auto& b : broken) {
    b.write();
    Status st = ts.server().ReloadTLS();
    ASSERT_FALSE(st.ok()) << b.name;
    EXPECT_THAT(st.error().message(), HasSubstr(b.error)) << b.name;
    TLSClient fresh(ts);
    EXPECT_EQ(fresh.PeerName(), "second") << b.name;
    EXPECT_EQ(fresh.Get("/d"), 200) << b.name;
    EXPECT_EQ(before.Get("/e"), 200) << b.name;
    EXPECT_EQ(after.Get("/f"), 200) << b.name;
  }
}

// Mutual TLS: a test CA and a client certificate it signed, another CA and
// a client certificate of its own, made with the openssl command line;
// curl is the client.
class MutualTLSTest : public TLSServerTest {
 protected:
  void SetUp() override {
    TLSServerTest::SetUp();
    std::string out;
    ASSERT_TRUE(pki_.MakeCA("ca", &out)) << out;
    ASSERT_TRUE(pki_.MakeCA("other-ca", &out)) << out;
    ASSERT_TRUE(pki_.MakeClient("client", "ca", &out)) << out;
    ASSERT_TRUE(pki_.MakeClient("stranger", "other-ca", &out)) << out;
  }

  ServerOptions MutualOptions() {
    ServerOptions opts = TLSOptions();
    opts.tls_client_ca = pki_.crt("ca");
    return opts;
  }

  // curl's HTTP status for GET /who with the certificate of `client` ("":
  // none): "200", or "000" when the handshake failed (curl's exit status is
  // then not 0 as well).
  std::string CurlStatus(TestServer& ts, const std::string& client) {
    std::string cert_args;
    if (!client.empty()) cert_args = " --cert " + pki_.crt(client) + " --key " + pki_.key(client);
    int rc = 0;
    std::string out = Shell("curl -s -k -o /dev/null -w '%{http_code}'" + cert_args +
                                " https://127.0.0.1:" + std::to_string(ts.server().port()) + "/who",
                            &rc);
    EXPECT_EQ(rc == 0, out == "200") << client << ": exit " << rc << ", " << out;
    return out;
  }

  nalu::testing::TestPKI pki_{dir_.path()};
};

TEST_F(MutualTLSTest, OnlyClientsWithACertificateFromTheCAGetThrough) {
  TestServer ts(EchoHandler(), MutualOptions());
  ASSERT_TRUE(ts.Start().ok());
  struct Case {
    const char* name;
    const char* client;
    const char* status;
  } cases[] = {
      {"signed by the CA", "client", "200"},
      {"no certificate", "", "000"},
      {"signed by another CA", "stranger", "000"},
      {"the other CA's own certificate", "other-ca", "000"},
  };
  for (const auto& c : cases) EXPECT_EQ(CurlStatus(ts, c.client), c.status) << c.name;

  // Without a client CA nobody is asked for a certificate.
  TestServer open(EchoHandler(), TLSOptions());
  ASSERT_TRUE(open.Start().ok());
  for (const auto& c : cases) EXPECT_EQ(CurlStatus(open, c.client), "200") << c.name;
}

TEST_F(MutualTLSTest, ReloadReadsTheCAAgain) {
  TestServer ts(EchoHandler(), MutualOptions());
  ASSERT_TRUE(ts.Start().ok());
  EXPECT_EQ(CurlStatus(ts, "client"), "200");

  // The other CA takes the place of the first.
  using std::filesystem::copy_options;
  std::filesystem::copy_file(pki_.crt("other-ca"), pki_.crt("ca"),
                             copy_options::overwrite_existing);
  ASSERT_TRUE(ts.server().ReloadTLS().ok());
  EXPECT_EQ(CurlStatus(ts, "stranger"), "200");
  EXPECT_EQ(CurlStatus(ts, "client"), "000");

  // A CA file that fails to load keeps the last good one.
  std::ofstream(pki_.crt("ca")) << "not a certificate\n";
  Status st = ts.server().ReloadTLS();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("tls: failed to load client CA " + pki_.crt("ca")));
  EXPECT_EQ(CurlStatus(ts, "stranger"), "200");
  EXPECT_EQ(CurlStatus(ts, "client"), "000");
}

TEST_F(MutualTLSTest, CAFilesThatDoNotLoadAreNamedWithTheirFault) {
  const std::string missing = path("missing.pem");
  const std::string empty = dir_.Write("empty.pem", "");
  const std::string text = dir_.Write("text.pem", "not a certificate\n");
  const std::string kNoCertificate = ": no certificate or crl found (x509 certificate routines)";
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {empty, "tls: failed to load client CA " + empty + kNoCertificate},
      {text, "tls: failed to load client CA " + text + kNoCertificate},
      // A key where the CA's certificate belongs.
      {pki_.key("ca"), "tls: failed to load client CA " + pki_.key("ca") + kNoCertificate},
  };
  for (const auto& c : cases) {
    Status st = CheckClientCA(c.file);
    ASSERT_FALSE(st.ok()) << c.file;
    EXPECT_EQ(st.error().message(), c.error);
    auto ctx = LoadServerTLSContext(cert(), key(), c.file);
    ASSERT_FALSE(ctx.ok()) << c.file;
    EXPECT_EQ(ctx.error().message(), c.error);
  }
  EXPECT_TRUE(CheckClientCA(pki_.crt("ca")).ok());
}

}  // namespace
}  // namespace nalu::http
