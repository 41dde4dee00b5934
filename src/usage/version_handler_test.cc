/*
 * Runs the handler against in-memory writers and checks status, body, headers and log lines
 * together. One table covers the three outcomes of a handshake; a second test uses a writer that
 * fails, to show what remains visible once the 200 has gone out.
 */
#include "usage/version_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/testing/broken_writer.h"
#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "util/logging.h"
#include "util/testing/log_capture.h"

namespace nalu::usage {
namespace {

using nalu::testing::LogCapture;

using http::testing::BrokenWriter;

// Drives the coroutine to its end before returning, so the recorder holds the whole answer.
http::ResponseRecorder Post(const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/version";
  req.body = body;
  http::ResponseRecorder w;
  http::testing::RunSync(VersionHandler(w, req));
  return w;
}

TEST(VersionHandlerTest, Answers) {
  struct Case {
    const char* body;
    int status;
    const char* reply;
  };
  // 3.8 and 4.0 are unlisted but above 3.7, hence 200; 3.4 is below it, hence 406. "{}" decodes to
  // 0.0 and so is unsupported, not malformed, while an empty body is a decoding error.
  const Case cases[] = {
      {R"({"major":3,"minor":6})", 200, "{\"major\":23,\"minor\":1}\n"},
      {R"({"major":3,"minor":8})", 200, "{\"major\":23,\"minor\":1}\n"},
      {R"({"major":4,"minor":0})", 200, "{\"major\":23,\"minor\":1}\n"},
      {R"({"MAJOR":3,"Minor":7,"patch":9} and more)", 200, "{\"major\":23,\"minor\":1}\n"},
      {R"({"major":3,"minor":4})", 406, ""},
      {R"({"major":2,"minor":9})", 406, ""},
      {"{}", 406, ""},
      {"", 400, "invalid request: EOF\n"},
      {R"({"major":"3","minor":6})", 400,
       "invalid request: field \"major\": expected a 64-bit integer, got a string\n"},
      {R"({"major":3.0,"minor":6})", 400,
       "invalid request: field \"major\": expected a 64-bit integer, got the number 3.0\n"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so the line counts below belong to this request alone.
    LogCapture logs;
    auto w = Post(c.body);
    EXPECT_EQ(w.code(), c.status) << c.body;
    EXPECT_EQ(w.body(), c.reply) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
      EXPECT_TRUE(logs.lines().empty());
    } else if (c.status == 406) {
      EXPECT_FALSE(w.sent_header().Has("Content-Type"));
      EXPECT_TRUE(logs.lines().empty()) << "406 is answered without a log line";
    } else {
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
      // ASSERT, not EXPECT: the checks below index the first line, which must exist.
      ASSERT_EQ(logs.lines().size(), 1u);
      EXPECT_NE(logs.lines()[0].find("level=error"), std::string::npos) << logs.lines()[0];
      EXPECT_NE(logs.lines()[0].find("step=version"), std::string::npos) << logs.lines()[0];
      EXPECT_NE(logs.lines()[0].find("invalid request: "), std::string::npos);
    }
  }
}

TEST(VersionHandlerTest, FailedWriteIsLogged) {
  LogCapture logs;
  http::Request req;
  req.method = "POST";
  req.body = R"({"major":3,"minor":6})";
  BrokenWriter w;
  http::testing::RunSync(VersionHandler(w, req));
  // The later 500 reply must not replace the status already sent.
  EXPECT_EQ(w.status(), 200) << "the status line went out before the failure";
  // Exactly one line: the failed write is reported once, although the error reply meets the same
  // broken writer.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("failed to encode version response: write tcp: broken pipe"),
            std::string::npos)
      << logs.lines()[0];
}

}  // namespace
}  // namespace nalu::usage
