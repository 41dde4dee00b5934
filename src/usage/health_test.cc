/*
 * Sends requests through the service's registered routes to a FakeLila whose schema answer each
 * test sets, then compares status, body and log lines. The timeout test calls Readyz directly
 * instead, so that it can pass a short deadline.
 */
#include "usage/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/serve_mux.h"
#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "storage/migrate/license_migrator.h"
#include "usage/service.h"
#include "usage/testing/background_threads.h"
#include "usage/testing/fake_lila.h"
#include "util/logging.h"
#include "util/testing/log_capture.h"

namespace nalu::usage {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

using nalu::testing::LogCapture;

// Member order matters: service_ is built from lila_ and threads_, so both are declared before it
// and destroyed after it.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() : service_(*NewService(lila_, threads_.compressor())) {
    service_->RegisterHTTPEndpoints(mux_);
  }

  // Goes through the mux, so routing and the method filter are tested along with the handler. The
  // handler has finished when the recorder is returned.
  http::ResponseRecorder Send(const std::string& method, const std::string& path) {
    auto req = http::testing::MakeRequest(method, path);
    http::ResponseRecorder w;
    http::testing::RunSync(mux_.handler()(w, req));
    return w;
  }

  testing::BackgroundThreads threads_;
  std::shared_ptr<testing::FakeLila> lila_ = std::make_shared<testing::FakeLila>();
  std::shared_ptr<Service> service_;
  http::ServeMux mux_;
  // Taken from the migrations, so the cases below stay right when one is added; only
  // BuiltSchemaVersionTest pins the number.
  const int64_t want_ = migrate::NewestBuiltInVersion();
};

TEST(BuiltSchemaVersionTest, IsTheNewestMigrationFile) {
  // 0_init ... 15_summary_less_work: the newest is 15, not the last
  // name in text order ("9_...").
  EXPECT_EQ(migrate::NewestBuiltInVersion(), 15);
}

TEST_F(HealthTest, HealthzAnswersOk) {
  auto w = Send("GET", "/healthz");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "ok\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(HealthTest, ReadyzFollowsTheDatabaseAndTheSchemaVersion) {
  struct Case {
    const char* name;
    // A Result, so that a case can hold either a version row or a read error.
    Result<SchemaState> answer;
    int code;
    std::string body;
  };
  // With want_ at 15 the versions tried are 15, 18 and 14. The dirty case uses the wanted version,
  // so only its flag can cause the 503.
  const Case cases[] = {
      {"at the built version", SchemaState{want_, false}, 200, "ok\n"},
      {"newer than the build", SchemaState{want_ + 3, false}, 200, "ok\n"},
      {"older than the build", SchemaState{want_ - 1, false}, 503,
       "schema version " + std::to_string(want_ - 1) + " is older than " + std::to_string(want_) +
           "\n"},
      {"dirty", SchemaState{want_, true}, 503,
       "schema version " + std::to_string(want_) + " is dirty\n"},
      {"ping fails", Error("failed to connect: connection refused"), 503,
       "database ping failed: failed to connect: connection refused\n"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    lila_->schema = c.answer;
    // Cleared so that a value left by the previous case can't pass the deadline check below.
    lila_->schema_deadline_left.reset();
    auto w = Send("GET", "/readyz");
    EXPECT_EQ(w.code(), c.code) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    // The backend is asked under a deadline of at most one second.
    ASSERT_TRUE(lila_->schema_deadline_left.has_value()) << c.name;
    EXPECT_LE(*lila_->schema_deadline_left, std::chrono::seconds(1)) << c.name;
    if (c.code == 200) {
      EXPECT_TRUE(logs.lines().empty()) << c.name;
    } else {
      // One error line with the reason, as every error reply leaves.
      ASSERT_EQ(logs.lines().size(), 1u) << c.name;
      // The logged message is the body without its final newline, hence the size less one.
      EXPECT_THAT(logs.lines()[0],
                  HasSubstr("level=error msg=\"" + c.body.substr(0, c.body.size() - 1) + "\""));
      EXPECT_THAT(logs.lines()[0], HasSubstr("step=handle-readyz"));
    }
  }
}

TEST_F(HealthTest, ReadyzGivesUpOnADatabaseThatDoesNotAnswer) {
  // The handler itself with a short timeout: the backend stalls until the
  // deadline the handler set (without one it would answer "ready").
  LogCapture quiet;
  lila_->stall_schema = true;
  lila_->schema = SchemaState{want_, false};
  // The 20 ms given here appear in the expected body, which shows that the message reports the
  // configured timeout.
  Readyz readyz(lila_.get(), want_, std::chrono::milliseconds(20));
  auto req = http::testing::MakeRequest("GET", "/readyz");
  http::ResponseRecorder w;
  http::testing::RunSync(readyz(w, req));
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(),
            "database did not answer within 20ms: failed to read schema version: context "
            "deadline exceeded\n");
}

TEST_F(HealthTest, OnlyGetIsServed) {
  // The schema is ready, so a request that slipped past the method filter would get 200 and fail
  // the test.
  lila_->schema = SchemaState{want_, false};
  for (const char* path : {"/healthz", "/readyz"}) {
    // HEAD is refused although it resembles GET, and lower-case "get" shows that the method is
    // compared with case.
    for (const char* method : {"POST", "PUT", "HEAD", "get"}) {
      LogCapture quiet;
      auto w = Send(method, path);
      EXPECT_EQ(w.code(), 405) << method << " " << path;
      EXPECT_EQ(w.body(), std::string("invalid request on endpoint ") + path +
                              ", expecting [GET] but got " + method + "\n");
    }
  }
}

}  // namespace
}  // namespace nalu::usage
