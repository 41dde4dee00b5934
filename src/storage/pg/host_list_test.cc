#include "storage/pg/host_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace nalu::pg {
namespace {

// The attempts as "where{key=value ...} | ...", settings in libpq's order.
std::string Show(const std::vector<ConnAttempt>& attempts) {
  std::string out;
  for (const ConnAttempt& a : attempts) {
    if (!out.empty()) out += " | ";
    out += a.where + "{";
    for (size_t i = 0; i < a.settings.size(); ++i) {
      out += (i ? " " : "") + a.settings[i].first + "=" + a.settings[i].second;
    }
    out += "}";
  }
  return out;
}

class HostListTest : public ::testing::Test {
 protected:
  // The environment's host settings would fill in what a string leaves out.
  void SetUp() override {
    for (const char* v : {"PGHOST", "PGHOSTADDR", "PGPORT"}) {
      if (const char* old = ::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(HostListTest, OneAttemptPerListedHostInOrder) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // One host, or none: the settings as they are.
      {"postgresql://u:pw@h1:5432/db?sslmode=disable",
       "h1:5432{user=u password=pw dbname=db sslmode=disable host=h1 port=5432}"},
      {"dbname=db", ":{dbname=db}"},
      // The URI's host:port pairs; a pair without a port takes the default.
      {"postgresql://u@h1:1,h2:2,h3/db?target_session_attrs=read-write",
       "h1:1{user=u dbname=db target_session_attrs=read-write host=h1 port=1} | "
       "h2:2{user=u dbname=db target_session_attrs=read-write host=h2 port=2} | "
       "h3:{user=u dbname=db target_session_attrs=read-write host=h3}"},
      // key=value lists: one port for every host, or one per host.
      {"host=h1,h2 port=7 dbname=db",
       "h1:7{dbname=db host=h1 port=7} | h2:7{dbname=db host=h2 port=7}"},
      {"host=a,b hostaddr=10.0.0.1,10.0.0.2 port=1,2",
       "a:1{host=a hostaddr=10.0.0.1 port=1} | b:2{host=b hostaddr=10.0.0.2 port=2}"},
      {"hostaddr=10.0.0.1,10.0.0.2", "10.0.0.1:{hostaddr=10.0.0.1} | 10.0.0.2:{hostaddr=10.0.0.2}"},
      // An empty element is libpq's default host (the socket directory).
      {"host=,h2 port=1,2", ":1{port=1} | h2:2{host=h2 port=2}"},
      // prefer-standby: every host as a standby, then every host as any server.
      {"host=h1,h2 target_session_attrs=prefer-standby",
       "h1:{target_session_attrs=standby host=h1} | h2:{target_session_attrs=standby host=h2} | "
       "h1:{target_session_attrs=any host=h1} | h2:{target_session_attrs=any host=h2}"},
  };
  for (const Case& c : cases) {
    auto got = ConnAttempts(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(Show(*got), c.want) << c.in;
  }
}

TEST_F(HostListTest, EnvironmentListsApplyWhenTheStringNamesNoHost) {
  ::setenv("PGHOST", "e1,e2", 1);
  ::setenv("PGPORT", "5,6", 1);
  auto got = ConnAttempts("dbname=db");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Show(*got), "e1:5{dbname=db host=e1 port=5} | e2:6{dbname=db host=e2 port=6}");
  got = ConnAttempts("host=s port=1 dbname=db");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(HostListTest, MismatchedListsAndBadStringsFail) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"host=a,b,c port=1,2", "could not match 2 port numbers to 3 hosts"},
      {"host=a,b hostaddr=10.0.0.1", "could not match 2 host names to 1 hostaddr values"},
      {"host=a nosuchkey=1", "invalid connection option \"nosuchkey\""},
  };
  for (const Case& c : cases) {
    auto got = ConnAttempts(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace nalu::pg
