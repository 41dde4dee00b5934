// The TLS context of the HTTP server: a certificate chain and private key
// loaded from PEM files under the service's TLS policy.
//
// Policy (the widely used "intermediate" server profile, without the DHE
// suites): TLS 1.2 and 1.3 only; on TLS 1.2 only ECDHE key exchange with
// AEAD ciphers (AES-GCM, ChaCha20-Poly1305), so every session has forward
// secrecy and no CBC or SHA-1 MAC is offered; TLS 1.3 with OpenSSL's own
// suites; the groups X25519, P-256 and P-384; no compression and no
// renegotiation. The client's order of preference decides among the suites,
// since all of them are strong.
//
// With a client CA file, the context also asks every client for a
// certificate and refuses, during the handshake, one that sends none or one
// that does not chain to a CA of that file (mutual TLS).
//
// A context sets no Asio-level callbacks (password, verification), so every
// TLS stream made from it holds its own reference to the OpenSSL context:
// replacing the server's context (reloading the files) leaves the streams
// of open connections working with the pair they began with.
//
// Thread-safety: LoadServerTLSContext is thread-safe; the returned context
// is only read afterwards (streams are made from it on any thread).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "util/result.h"

namespace nalu::http {

// The TLS 1.2 cipher suites offered, in OpenSSL's notation.
inline constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// The key-exchange groups offered, most preferred first.
inline constexpr const char* kTLSGroups = "X25519:P-256:P-384";

// Loads the certificate chain at `cert_path` and the private key at
// `key_path` (PEM) into a new server context under the policy above; with a
// non-empty `client_ca_path`, client certificates are required and checked
// against the CAs in that PEM file. Errors read "open <path>: no such file
// or directory", "tls: failed to load certificate <path>: <reason>", "tls:
// failed to load private key <path>: <reason>", "tls: private key does not
// match public key" or, for the CA file, as CheckClientCA words them.
Result<std::shared_ptr<boost::asio::ssl::context>> LoadServerTLSContext(
    const std::string& cert_path, const std::string& key_path,
    const std::string& client_ca_path = "");

// Whether `path` is a readable PEM file of CA certificates for checking
// clients; errors read "open <path>: <reason>" or "tls: failed to load
// client CA <path>: <reason>". Start-up calls it before anything else, so a
// broken file stops the service at once.
Status CheckClientCA(const std::string& path);

}  // namespace nalu::http
