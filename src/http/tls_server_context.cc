#include "http/tls_server_context.h"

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

}  // namespace

Result<std::shared_ptr<ssl::context>> LoadServerTLSContext(const std::string& cert_path,
                                                           const std::string& key_path) {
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
  return ctx;
}

}  // namespace nalu::http
