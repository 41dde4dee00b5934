// Proxy selection for the outgoing HTTP client, from the environment.
//
// HTTP_PROXY (else http_proxy) serves http URLs, HTTPS_PROXY (else
// https_proxy) https URLs; NO_PROXY (else no_proxy) lists hosts reached
// directly. Rules: a value without a scheme means http://; requests to
// "localhost" and to loopback addresses never use a proxy; under CGI
// (REQUEST_METHOD set) HTTP_PROXY is ignored, since a request header
// "Proxy:" would arrive there as that variable. NO_PROXY entries are
// separated by commas (blanks around them ignored): "*" matches every host;
// an IP address matches itself, a CIDR range ("10.0.0.0/8") the addresses
// in it; a host name matches itself and its subdomains, and one with a
// leading dot (".example.com") only the subdomains; an entry with ":port"
// matches that port only. A ProxyConfig is an immutable value; safe to
// share between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nalu::client {

struct ProxyConfig {
  std::string http_proxy;   // for http:// URLs; empty: none
  std::string https_proxy;  // for https:// URLs; empty: none
  std::string no_proxy;

  // Reads the variables through `getenv` (std::getenv when empty).
  static ProxyConfig FromEnvironment(
      const std::function<const char*(const char*)>& getenv = nullptr);

  // The proxy URL for a request to `scheme`://`host`:`port` (host without
  // brackets, port the URL's or the scheme's default), or empty for a
  // direct connection.
  std::string ProxyFor(std::string_view scheme, std::string_view host, uint16_t port) const;
};

// `proxy_url` with the password of its user information replaced by
// "xxxxx", for logs and messages.
std::string RedactedProxyURL(std::string_view proxy_url);

}  // namespace nalu::client
