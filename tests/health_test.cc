// The probes of the running binary against a real PostgreSQL: /healthz
// answers while the process serves; /readyz follows the database, 503 with
// the reason while the database refuses connections and 200 again once it
// takes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "storage/testing/apply_migrations.h"
#include "support/pg_process.h"
#include "support/server_process.h"

namespace nalu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;
  std::string body;
};

Reply Send(int port, const std::string& method, const std::string& path) {
  std::string out = RunCommand("curl -s -X " + method + " -w '|%{http_code}' http://127.0.0.1:" +
                               std::to_string(port) + path);
  Reply r;
  size_t bar = out.rfind('|');
  if (bar == std::string::npos) return r;
  r.body = out.substr(0, bar);
  r.status = std::atoi(out.c_str() + bar + 1);
  return r;
}

// The request counter of one status code and method, from /metrics.
int Requests(int port, const std::string& code, const std::string& method) {
  const std::regex count("http_requests_total\\{[^}]*code=\"" + code + "\"[^}]*method=\"" + method +
                         "\"[^}]*\\} ([0-9]+)");
  std::smatch m;
  std::string body = Send(port, "GET", "/metrics").body;
  if (!std::regex_search(body, m, count)) return 0;
  return std::stoi(m[1]);
}

class HealthProcessTest : public PgProcessTest {
 protected:
  void SetUp() override {
    PgProcessTest::SetUp();
    if (!Ready()) return;
    port_ = FreePort();
    server_ = std::make_unique<ServerProcess>(
        NALU_SERVER_BINARY,
        std::vector<std::string>{"-address", "127.0.0.1:" + std::to_string(port_),
                                 "-summary-update-interval", "1h"},
        EnvWithDatabase());
    ASSERT_TRUE(server_->WaitForPort(port_, 60s)) << server_->Stderr();
  }

  // Polls /readyz until it answers `status` or 20 s pass; the last reply.
  Reply WaitForReadyz(int status) {
    Reply r;
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      r = Send(port_, "GET", "/readyz");
      if (r.status == status) break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }

  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(HealthProcessTest, ReadyzFollowsTheDatabase) {
  auto health = Send(port_, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  auto ready = Send(port_, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok\n");
  EXPECT_EQ(Send(port_, "POST", "/readyz").status, 405);

  // Shut the service out: no new connections to its database, and the ones
  // it holds are ended (all but the test's own).
  auto own = db_->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(own.ok()) << own.error().message();
  const std::string own_pid = *(*own)[0][0];
  ASSERT_TRUE(db_->ExecOnServer("ALTER DATABASE " + db_->name() + " ALLOW_CONNECTIONS false").ok());
  ASSERT_TRUE(db_->ExecOnServer("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                "WHERE datname = '" +
                                db_->name() + "' AND pid <> " + own_pid)
                  .ok());
  // pg_terminate_backend only asks; wait until the backends have gone, so
  // the pool's check of its idle connections sees them closed.
  for (int i = 0; i < 6000; ++i) {
    auto left = db_->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_->name() +
                           "' AND pid <> " + own_pid);
    ASSERT_TRUE(left.ok()) << left.error().message();
    if ((*left)[0][0] == std::optional<std::string>("0")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const int refused_before = Requests(port_, "503", "get");
  auto refused = Send(port_, "GET", "/readyz");
  EXPECT_EQ(refused.status, 503);
  EXPECT_THAT(refused.body, StartsWith("database ping failed: "));
  EXPECT_EQ(refused.body.back(), '\n');
  // A second probe meets the refusal of a new connection, whatever the first
  // one met.
  refused = Send(port_, "GET", "/readyz");
  EXPECT_EQ(refused.status, 503);
  EXPECT_THAT(refused.body, StartsWith("database ping failed: "));
  EXPECT_THAT(refused.body, HasSubstr("is not currently accepting connections"));
  // Liveness does not depend on the database.
  EXPECT_EQ(Send(port_, "GET", "/healthz").status, 200);
  // The probes pass the request metrics like every other path.
  EXPECT_EQ(Requests(port_, "503", "get"), refused_before + 2);

  ASSERT_TRUE(db_->ExecOnServer("ALTER DATABASE " + db_->name() + " ALLOW_CONNECTIONS true").ok());
  ready = WaitForReadyz(200);
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, "ok\n");

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(10s), 0) << server_->Stderr();
  EXPECT_THAT(server_->Stderr(), HasSubstr("step=handle-readyz"));
}

TEST_F(HealthProcessTest, ReadyzRefusesASchemaOlderThanTheBuild) {
  // The version row set back by hand: the service keeps serving, but is not
  // ready; a newer version than the build's is fine.
  ASSERT_TRUE(db_->Exec("UPDATE nalu.schema_migrations SET version = 10").ok());
  auto r = Send(port_, "GET", "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "schema version 10 is older than " +
                        std::to_string(storage::testing::kNewestVersion) + "\n");
  ASSERT_TRUE(db_->Exec("UPDATE nalu.schema_migrations SET version = " +
                        std::to_string(storage::testing::kNewestVersion + 1))
                  .ok());
  r = Send(port_, "GET", "/readyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");
}

}  // namespace
}  // namespace nalu::testing
