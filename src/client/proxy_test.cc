#include "client/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace nalu::client {
namespace {

TEST(ProxyConfigTest, ProxyForFollowsSchemeLoopbackAndNoProxy) {
  struct Case {
    const char* name;
    ProxyConfig config;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* want;
  };
  const ProxyConfig both{"http://hp:3128", "https://sp:3129", ""};
  auto with_no = [&](const char* no) {
    ProxyConfig c = both;
    c.no_proxy = no;
    return c;
  };
  const Case cases[] = {
      {"http uses HTTP_PROXY", both, "http", "example.com", 80, "http://hp:3128"},
      {"https uses HTTPS_PROXY", both, "HTTPS", "example.com", 443, "https://sp:3129"},
      {"no proxy for the scheme", {"", "", ""}, "http", "example.com", 80, ""},
      {"value without scheme is http", {"hp:3128", "", ""}, "http", "a.b", 80, "http://hp:3128"},
      {"localhost is direct", both, "http", "LocalHost", 80, ""},
      {"loopback v4 is direct", both, "http", "127.0.0.9", 80, ""},
      {"loopback v6 is direct", both, "http", "::1", 80, ""},
      {"star bypasses all", with_no("*"), "http", "example.com", 80, ""},
      {"name and subdomain", with_no("example.com"), "http", "api.Example.com", 80, ""},
      {"name itself", with_no(" other.org , example.com "), "http", "example.com", 80, ""},
      {"suffix is not a subdomain", with_no("example.com"), "http", "badexample.com", 80,
       "http://hp:3128"},
      {"leading dot: subdomains only", with_no(".example.com"), "http", "example.com", 80,
       "http://hp:3128"},
      {"leading dot matches subdomain", with_no(".example.com"), "http", "a.example.com", 80, ""},
      {"star-dot like leading dot", with_no("*.example.com"), "http", "a.example.com", 80, ""},
      {"port must match", with_no("example.com:8080"), "http", "example.com", 80, "http://hp:3128"},
      {"port matches", with_no("example.com:8080"), "http", "example.com", 8080, ""},
      {"ip address", with_no("10.1.2.3"), "http", "10.1.2.3", 80, ""},
      {"cidr range", with_no("10.0.0.0/8"), "http", "10.200.0.1", 80, ""},
      {"outside cidr range", with_no("10.0.0.0/8"), "http", "11.0.0.1", 80, "http://hp:3128"},
      {"v6 cidr", with_no("fd00::/8"), "https", "fd12::1", 443, ""},
      {"bracketed v6 with port", with_no("[fd00::1]:443"), "https", "fd00::1", 443, ""},
      {"name entry does not match an address", with_no("example.com"), "http", "10.0.0.1", 80,
       "http://hp:3128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.config.ProxyFor(c.scheme, c.host, c.port), c.want) << c.name;
  }
}

TEST(ProxyConfigTest, FromEnvironmentPrefersUpperCaseAndIgnoresHttpProxyUnderCGI) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    ProxyConfig want;
  };
  const Case cases[] = {
      {"upper case first",
       {{"HTTP_PROXY", "u:1"}, {"http_proxy", "l:1"}, {"HTTPS_PROXY", "u:2"}, {"no_proxy", "x"}},
       {"u:1", "u:2", "x"}},
      {"lower case when upper is empty",
       {{"HTTP_PROXY", ""}, {"http_proxy", "l:1"}, {"https_proxy", "l:2"}, {"NO_PROXY", "y"}},
       {"l:1", "l:2", "y"}},
      {"CGI: HTTP_PROXY may come from a request header",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}},
       {"", "", ""}},
      {"CGI: lower case still used",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}, {"http_proxy", "l:1"}},
       {"l:1", "", ""}},
  };
  for (const Case& c : cases) {
    ProxyConfig got = ProxyConfig::FromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.http_proxy, c.want.http_proxy) << c.name;
    EXPECT_EQ(got.https_proxy, c.want.https_proxy) << c.name;
    EXPECT_EQ(got.no_proxy, c.want.no_proxy) << c.name;
  }
}

TEST(ProxyConfigTest, RedactedProxyURLHidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:p@ss@proxy:3128/", "http://user:xxxxx@proxy:3128/"},
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"http://proxy:3128", "http://proxy:3128"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedProxyURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nalu::client
