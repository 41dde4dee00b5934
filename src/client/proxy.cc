#include "client/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <charconv>
#include <cstdlib>

#include "util/ascii.h"

namespace nalu::client {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> ParseIP(std::string_view s) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

bool InRange(const ip::address& a, std::string_view cidr) {
  boost::system::error_code ec;
  if (a.is_v4()) {
    ip::network_v4 net = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    ip::network_v4 host(a.to_v4(), net.prefix_length());
    return host.network() == net.network();
  }
  ip::network_v6 net = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  ip::network_v6 host(a.to_v6(), net.prefix_length());
  return host.network() == net.network();
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address
// (more than one colon) has no port. Port 0 means any.
bool SplitEntry(std::string_view e, std::string_view& host, uint16_t& port) {
  port = 0;
  std::string_view port_text;
  if (!e.empty() && e.front() == '[') {
    size_t close = e.find(']');
    if (close == std::string_view::npos) return false;
    host = e.substr(1, close - 1);
    std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (size_t colon = e.find(':');
             colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    host = e.substr(0, colon);
    port_text = e.substr(colon + 1);
  } else {
    host = e;
  }
  if (!port_text.empty()) {
    auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size()) return false;
  }
  return !host.empty();
}

bool Bypass(std::string_view no_proxy, std::string_view host, uint16_t port) {
  const std::string name = util::Lower(host);
  const std::optional<ip::address> addr = ParseIP(name);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string_view entry = util::Trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (addr && InRange(*addr, entry)) return true;
      continue;
    }
    std::string_view entry_host;
    uint16_t entry_port;
    if (!SplitEntry(entry, entry_host, entry_port)) continue;
    if (entry_port != 0 && entry_port != port) continue;
    if (std::optional<ip::address> entry_addr = ParseIP(entry_host)) {
      if (addr && *addr == *entry_addr) return true;
      continue;
    }
    std::string pattern = util::Lower(entry_host);
    if (pattern.starts_with("*.")) pattern.erase(0, 1);
    if (pattern.starts_with(".")) {
      if (name.size() > pattern.size() && name.ends_with(pattern)) return true;
    } else if (name == pattern || (name.size() > pattern.size() && name.ends_with(pattern) &&
                                   name[name.size() - pattern.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::string WithScheme(std::string_view proxy) {
  if (proxy.empty() || proxy.find("://") != std::string_view::npos) return std::string(proxy);
  return "http://" + std::string(proxy);
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* name) -> std::string {
    const char* v = getenv ? getenv(name) : std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto first = [&](const char* upper, const char* lower) {
    std::string v = get(upper);
    return v.empty() ? get(lower) : v;
  };
  ProxyConfig c;
  // Under CGI the request header "Proxy:" arrives as HTTP_PROXY.
  c.http_proxy =
      get("REQUEST_METHOD").empty() ? first("HTTP_PROXY", "http_proxy") : get("http_proxy");
  c.https_proxy = first("HTTPS_PROXY", "https_proxy");
  c.no_proxy = first("NO_PROXY", "no_proxy");
  return c;
}

std::string ProxyConfig::ProxyFor(std::string_view scheme, std::string_view host,
                                  uint16_t port) const {
  const std::string& proxy = util::Lower(scheme) == "https" ? https_proxy : http_proxy;
  if (proxy.empty()) return {};
  const std::string name = util::Lower(host);
  if (name == "localhost" || name.ends_with(".localhost")) return {};
  if (std::optional<ip::address> a = ParseIP(name); a && a->is_loopback()) return {};
  if (Bypass(no_proxy, name, port)) return {};
  return WithScheme(proxy);
}

std::string RedactedProxyURL(std::string_view proxy_url) {
  size_t start = proxy_url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // The user information ends at the last '@' before the path.
  size_t end = proxy_url.find_first_of("/?#", start);
  std::string_view authority =
      proxy_url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy_url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(proxy_url);
  std::string out(proxy_url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += proxy_url.substr(start + at);
  return out;
}

}  // namespace nalu::client
