/*
 * Runs each reply coroutine to its end against a recorder, then checks status, headers, body and
 * the captured log lines. The fixture diverts the log sink, which all loggers share, into a vector
 * and undoes that after each test.
 */
#include "http/error_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"

namespace nalu::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RunSync;

// Captures log lines for the lifetime of the fixture.
class ErrorReplyTest : public ::testing::Test {
 protected:
  // The old level is read before it is changed, so that TearDown can put it back.
  void SetUp() override {
    saved_level_ = log::GetLevel();
    log::SetLevel(log::Level::kTrace);
    log::SetSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink holds `this`, so it must be removed before the fixture dies; a later log line would
  // otherwise write into a destroyed vector.
  void TearDown() override {
    log::SetSinkForTest(nullptr);
    log::SetLevel(saved_level_);
  }
  log::Level saved_level_ = log::Level::kInfo;
  std::vector<std::string> lines_;
  log::Logger logger_ = log::Logger::WithFields(false, "handle-test", "");
};

TEST_F(ErrorReplyTest, SendsPlainTextReplacingHeadersThenLogs) {
  ResponseRecorder w;
  w.header().Set("Content-Type", "application/json");
  RunSync(ReplyLogError(logger_, w, 500, "failed to get summary: boom"));

  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "failed to get summary: boom\n");
  // Comparing the list of values shows that the JSON type set beforehand was replaced and not
  // joined by a second one.
  EXPECT_THAT(w.sent_header().Values("Content-Type"), ElementsAre("text/plain; charset=utf-8"));
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("level=error"));
  EXPECT_THAT(lines_[0], HasSubstr("msg=\"failed to get summary: boom\""));
  EXPECT_THAT(lines_[0], HasSubstr("step=handle-test"));
}

TEST_F(ErrorReplyTest, AfterBodyBeganAppendsAndKeepsStatus) {
  ResponseRecorder w;
  w.header().Set("Content-Type", "text/csv");
  // From here the status and headers are fixed, so the later 500 shows up neither in the code nor
  // in the content type; only its text reaches the body.
  w.WriteHeader(200);
  RunSync([&]() -> boost::asio::awaitable<void> {
    (void)co_await w.Write("a,b\n1,2\n");
    co_await ReplyLogErrorf(logger_, w, 500, "failed to write row %d: %v", 3, Error("gone"));
  }());

  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/csv");
  EXPECT_EQ(w.body(), "a,b\n1,2\nfailed to write row 3: gone\n");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("failed to write row 3: gone"));
}

// Both log checks matter: a 404 uses the same reply form as other errors but must leave the log
// empty.
TEST_F(ErrorReplyTest, NotFoundAndPlainReplyDoNotLog) {
  ResponseRecorder w;
  RunSync(ReplyNotFound(w));
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace nalu::http
