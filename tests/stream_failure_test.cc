// Listings and the export when the database fails while they are read,
// with the running binary and the tools a user has: curl, unzip and
// Python's zipfile. The fault is a stored row the service cannot read (a
// NULL where it expects text, after the test dropped the NOT NULL), so it
// comes at a known place: after every other row of the listing, or before
// the first row of a range that holds only it. A failure before anything
// went out is an error reply; one after that leaves a transfer that every
// client reports as incomplete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "storage/testing/test_database.h"
#include "support/server_process.h"

namespace nalu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kColumns =
    "cluster_id,app_instance_id,session_id,component,time,feature_mask,stats\n";

class StreamFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::testing::TestDatabase::Create();
    if (!db.ok()) GTEST_SKIP() << "no test database: " << db.error().message();
    db_ = std::move(*db);
    dir_ = RunCommand("mktemp -d /tmp/nalu-stream-failure.XXXXXX");
    dir_.erase(dir_.find_last_not_of('\n') + 1);
    port_ = FreePort();
    auto env = BaseEnv();
    env["TZ"] = "UTC";
    env["POSTGRES_CONNECTION_STRING"] = db_->uri();
    server_ = std::make_unique<ServerProcess>(
        NALU_SERVER_BINARY,
        std::vector<std::string>{"-address", "127.0.0.1:" + std::to_string(port_),
                                 "-summary-update-interval", "1h"},
        env);
    ASSERT_TRUE(server_->WaitForPort(port_, 60s)) << server_->Stderr();
    // Rows enough for many blocks of CSV and of compressed archive (the
    // session ids do not compress), sorted before the unreadable one.
    ASSERT_TRUE(
        db_->Exec("ALTER TABLE nalu.session_features ALTER COLUMN component DROP NOT NULL;"
                  "INSERT INTO nalu.session_features (cluster_id, app_instance_id, session_id, "
                  "component, feature_mask, time) SELECT 'good', 'a' || (g % 100), md5(g::text), "
                  "'viewer', 1, now() - g * interval '1 second' FROM generate_series(1, 20000) g;"
                  "INSERT INTO nalu.session_features (cluster_id, app_instance_id, session_id, "
                  "component, feature_mask, time) VALUES ('bad', 'zz', 's', NULL, 1, "
                  "'2001-01-01T00:00:00Z')")
            .ok());
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s), 0) << server_->Stderr();
    }
    if (!dir_.empty()) RunCommand("rm -rf " + dir_);
  }

  struct Fetched {
    int curl_exit = -1;
    std::string curl_error;  // curl's own message on standard error
    std::string headers;
    std::string body;
  };

  // GET `path` with curl, the body into a file of its own.
  Fetched Get(const std::string& path, const std::string& file) {
    Fetched f;
    const std::string out = dir_ + "/" + file;
    f.headers =
        RunCommand("curl -sS -D - -o " + out + " 'http://127.0.0.1:" + std::to_string(port_) +
                       path + "' 2>" + dir_ + "/curl.err",
                   &f.curl_exit);
    f.curl_error = RunCommand("cat " + dir_ + "/curl.err");
    f.body = RunCommand("cat " + out);
    return f;
  }

  std::unique_ptr<storage::testing::TestDatabase> db_;
  std::unique_ptr<ServerProcess> server_;
  std::string dir_;
  int port_ = 0;
};

TEST_F(StreamFailureTest, AListingThatFailsMidwayEndsWithoutItsLastChunk) {
  Fetched f = Get("/usage/features", "listing.csv");
  EXPECT_THAT(f.headers, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(f.headers, HasSubstr("Transfer-Encoding: chunked\r\n"));
  // curl: "transfer closed with outstanding read data remaining".
  EXPECT_EQ(f.curl_exit, 18) << f.curl_error;
  EXPECT_THAT(f.body, StartsWith(kColumns));
  EXPECT_THAT(f.body, HasSubstr("good,a0,"));
  EXPECT_THAT(f.body, Not(HasSubstr("failed")));
  EXPECT_THAT(f.body, Not(HasSubstr("bad,zz")));
  EXPECT_THAT(server_->Stderr(), HasSubstr("failed to get feature usage: failed to read row: "));
}

TEST_F(StreamFailureTest, AnExportThatFailsMidwayIsNoReadableArchive) {
  Fetched f = Get("/usage/export", "export.zip");
  EXPECT_THAT(f.headers, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(f.curl_exit, 18) << f.curl_error;
  EXPECT_THAT(f.body, StartsWith("PK\x03\x04"));
  const std::string zip = dir_ + "/export.zip";
  int code = -1;
  std::string tested = RunCommand("unzip -t " + zip + " 2>&1", &code);
  EXPECT_NE(code, 0) << tested;
  std::string py = RunCommand(
      "python3 -c 'import sys, zipfile\n"
      "zipfile.ZipFile(sys.argv[1]).testzip()\n' " +
          zip + " 2>&1",
      &code);
  EXPECT_NE(code, 0) << py;
  EXPECT_THAT(py, HasSubstr("BadZipFile"));
  EXPECT_THAT(server_->Stderr(), HasSubstr("failed to write feature usage: failed to read row: "));
}

// Nothing had gone out: the reply is the usual plain-text error.
TEST_F(StreamFailureTest, AFailureBeforeTheFirstRowIsAnErrorReply) {
  struct Case {
    const char* path;
    const char* status_line;
    const char* message;
  } cases[] = {
      {"/usage/features?clusterId=bad", "HTTP/1.1 400 Bad Request\r\n",
       "failed to get feature usage: failed to read row: "},
      {"/usage/features?clusterId=bad&start=978307190", "HTTP/1.1 400 Bad Request\r\n",
       "failed to get feature usage: failed to read row: "},
      // A range that holds only the unreadable row, 2001-01-01T00:00:00Z.
      {"/usage/export?start=978307190&end=978307210", "HTTP/1.1 500 Internal Server Error\r\n",
       "failed to write feature usage: failed to read row: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched f = Get(c.path, "reply");
    EXPECT_EQ(f.curl_exit, 0) << f.curl_error;
    EXPECT_THAT(f.headers, StartsWith(c.status_line));
    EXPECT_THAT(f.headers, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(f.body, StartsWith(c.message));
    EXPECT_EQ(f.body.find('\n'), f.body.size() - 1) << f.body;  // one line
  }
}

}  // namespace
}  // namespace nalu::testing
