#include "http/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/lower_first.h"

namespace nalu::http {

namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

Status CheckReadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error("open " + path + ": " + LowerFirst(std::strerror(errno)));
  std::fclose(f);
  return Status();
}

Status ApplyPolicy(ssl::context& ctx) {
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return Error("tls: cannot set the lowest protocol version");
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(native, kTLS12Ciphers) != 1)
    return Error("tls: cannot set the TLS 1.2 cipher suites");
  if (SSL_CTX_set1_groups_list(native, kTLSGroups) != 1)
    return Error("tls: cannot set the key-exchange groups");
  return Status();
}

// Names the sessions of this service; OpenSSL refuses to resume a session
// of a context that verifies clients without one.
constexpr unsigned char kSessionContext[] = "nalu-usage-server";

// Trusts the CAs in the PEM file at `path` for client certificates, names
// them in the certificate request, and makes a client certificate that
// chains to one of them a condition of the handshake.
Status UseClientCA(ssl::context& ctx, const std::string& path) {
  if (Status st = CheckReadable(path); !st.ok()) return st.error();
  const std::string prefix = "tls: failed to load client CA " + path + ": ";
  error_code ec;
  ctx.load_verify_file(path, ec);
  if (ec) return Error(prefix + ec.message());
  SSL_CTX* native = ctx.native_handle();
  // The names are only a hint for clients that hold several certificates;
  // the store above decides.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str());
  ERR_clear_error();
  if (names == nullptr) return Error(prefix + "no certificate found");
  SSL_CTX_set_client_CA_list(native, names);
  if (SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1) != 1)
    return Error("tls: cannot set the session context");
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return Status();
}

}  // namespace

Status CheckClientCA(const std::string& path) {
  ssl::context ctx(ssl::context::tls_server);
  return UseClientCA(ctx, path);
}

Result<std::shared_ptr<ssl::context>> LoadServerTLSContext(const std::string& cert_path,
                                                           const std::string& key_path,
                                                           const std::string& client_ca_path) {
  if (Status st = CheckReadable(cert_path); !st.ok()) return st.error();
  if (Status st = CheckReadable(key_path); !st.ok()) return st.error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  if (Status st = ApplyPolicy(*ctx); !st.ok()) return st.error();
  error_code ec;
  ctx->use_certificate_chain_file(cert_path, ec);
  if (ec) return Error("tls: failed to load certificate " + cert_path + ": " + ec.message());
  ctx->use_private_key_file(key_path, ssl::context::pem, ec);
  if (ec) return Error("tls: failed to load private key " + key_path + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return Error("tls: private key does not match public key");
  if (!client_ca_path.empty()) {
    if (Status st = UseClientCA(*ctx, client_ca_path); !st.ok()) return st.error();
  }
  return ctx;
}

}  // namespace nalu::http
