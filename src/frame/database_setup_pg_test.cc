#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "frame/database_setup.h"
#include "storage/migrate/license_migrator.h"
#include "storage/testing/pg_fixture.h"

namespace nalu::frame {
namespace {

using PrepareDatabaseTest = storage::testing::PgTest;

TEST_F(PrepareDatabaseTest, RuntimeRoleRulesApplyBeforeAnyConnection) {
  struct Case {
    const char* user;
    const char* password;
    const char* want;
  };
  const Case cases[] = {
      {"", "pw", "runtime user options is required"},
      {"r1", "", "runtime password option is required"},
  };
  for (const auto& c : cases) {
    // A server that does not exist: the rules fail before it is contacted.
    auto s = PrepareDatabase({"postgres://admin:pw@127.0.0.1:1/db", c.user, c.password, true});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
  auto bad = PrepareDatabase({"postgres://a b@/x y", "", "", true});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("failed to parse connection string: ", 0), 0u)
      << bad.error().message();
}

TEST_F(PrepareDatabaseTest, UnreachableServerFailsCreatingTheMigratorWithoutPassword) {
  auto s = PrepareDatabase(
      {"postgres://admin:Sup3rSecretPw@127.0.0.1:1/db?sslmode=disable", "", "", true});
  ASSERT_FALSE(s.ok());
  const std::string& msg = s.error().message();
  EXPECT_EQ(msg.rfind("failed to initalize migrator: failed to create base migrator: failed to "
                      "ensure that schema "
                      "exists: ",
                      0),
            0u)
      << msg;
  EXPECT_EQ(msg.find("Sup3rSecretPw"), std::string::npos) << msg;
}

TEST_F(PrepareDatabaseTest, MigratesAndConnectsTheServiceAsTheRuntimeRole) {
  // Without migrations an empty database has no version at all.
  auto off = PrepareDatabase({db_->uri(), "", "", false});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(),
            "failed to check if license database has latest version: failed to retrieve database "
            "version: no "
            "migration");

  auto role = db_->CreateLoginRole();
  ASSERT_TRUE(role.ok()) << role.error().message();
  // The runtime role's password as the test helper set it, read back from its URI.
  std::string role_uri = db_->UriFor(*role);
  PQconninfoOption* opts = PQconninfoParse(role_uri.c_str(), nullptr);
  ASSERT_NE(opts, nullptr);
  std::string password;
  for (auto* o = opts; o->keyword; ++o) {
    if (std::string(o->keyword) == "password" && o->val) password = o->val;
  }
  PQconninfoFree(opts);

  auto s = PrepareDatabase({db_->uri(), *role, password, true});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->admin_connection_string.find(*role), std::string::npos);
  EXPECT_NE(s->service_connection_string.find(*role + ":"), std::string::npos);

  PGconn* c = PQconnectdb(s->service_connection_string.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "SELECT current_user, (SELECT count(*) FROM nalu.session_features)");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), *role);
  PQclear(r);
  PQfinish(c);

  // A second start without migrations finds the newest version. A connect
  // time-out goes into both strings in whole seconds, replacing one there.
  auto again = PrepareDatabase({db_->uri() + "&connect_timeout=60", *role, password, false,
                                std::chrono::milliseconds(1500)});
  ASSERT_TRUE(again.ok()) << again.error().message();
  for (const std::string& uri :
       {again->admin_connection_string, again->service_connection_string}) {
    EXPECT_NE(uri.find("connect_timeout=2"), std::string::npos) << uri;
    EXPECT_EQ(uri.find("connect_timeout=60"), std::string::npos) << uri;
  }
}

TEST(PrepareDatabaseLimitsTest, AServerThatNeverAnswersFailsWithinTheConnectTimeout) {
  // A listener nobody accepts from: the kernel completes the handshake, and
  // the start-up message is never answered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string uri = "postgres://admin:pw@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                          "/db?sslmode=disable";
  auto s = PrepareDatabase({uri, "", "", true, std::chrono::seconds(1)});
  ::close(fd);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("could not connect to the database within 1s"),
            std::string::npos)
      << s.error().message();
}

// A port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(PrepareDatabaseTest, HostListsSurviveTheRuntimeRoleInBothForms) {
  RefusingPort down;
  auto role = db_->CreateLoginRole();
  ASSERT_TRUE(role.ok()) << role.error().message();
  PQconninfoOption* opts = PQconninfoParse(db_->UriFor(*role).c_str(), nullptr);
  ASSERT_NE(opts, nullptr);
  std::map<std::string, std::string> runtime, admin;
  for (auto* o = opts; o->keyword; ++o) {
    if (o->val) runtime[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  opts = PQconninfoParse(db_->uri().c_str(), nullptr);
  ASSERT_NE(opts, nullptr);
  for (auto* o = opts; o->keyword; ++o) {
    if (o->val) admin[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  const std::string hosts =
      "127.0.0.1:" + std::to_string(down.port()) + ",127.0.0.1:" + admin["port"];
  const std::string forms[] = {
      "postgresql://" + admin["user"] + ":" + admin["password"] + "@" + hosts + "/" +
          admin["dbname"] + "?sslmode=disable&target_session_attrs=read-write",
      "host=127.0.0.1,127.0.0.1 port=" + std::to_string(down.port()) + "," + admin["port"] +
          " user=" + admin["user"] + " password='" + admin["password"] +
          "' dbname=" + admin["dbname"] + " sslmode=disable target_session_attrs=read-write",
  };
  for (const std::string& form : forms) {
    auto s = PrepareDatabase({form, *role, runtime["password"], true, std::chrono::seconds(5)});
    ASSERT_TRUE(s.ok()) << form << ": " << s.error().message();
    for (const std::string& str : {s->admin_connection_string, s->service_connection_string}) {
      const bool uri = form[0] == 'p';
      EXPECT_NE(str.find(uri ? hosts : "port=" + std::to_string(down.port()) + ","),
                std::string::npos)
          << str;
      EXPECT_NE(str.find("connect_timeout=5"), std::string::npos) << str;
    }
    // The service runs as the runtime role, through the same host list.
    PGconn* c = PQconnectdb(s->service_connection_string.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, "SELECT current_user");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), *role) << form;
    PQclear(r);
    PQfinish(c);
  }
}

TEST_F(PrepareDatabaseTest, OlderSchemaWithoutMigrationIsRefused) {
  {
    auto m =
        migrate::LicenseMigrator::New(Context::Background(), {.Enabled = false,
                                                              .AdminConnectionString = db_->uri(),
                                                              .RuntimeConnectionString = "",
                                                              .AdminUser = db_->user(),
                                                              .RuntimeUser = ""});
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE((*m)->base().InitializeVersioning("nalu", "session_features").ok());
    ASSERT_TRUE((*m)->base().MigrateTo(7).ok());
  }
  auto s = PrepareDatabase({db_->uri(), "", "", false});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "license database does not have latest version, migration is necessary");
}

}  // namespace
}  // namespace nalu::frame
