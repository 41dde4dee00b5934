/*
 * Drives the summary endpoints over a fake backend and checks status, headers, body and log
 * output. A table gives for each path what the fake should be asked and what a failure should say;
 * the tests that loop over it send requests through a real mux, so routing and the method filter
 * are covered too. The failed-write test instead calls a handler directly with a writer that
 * breaks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/serve_mux.h"
#include "http/testing/broken_writer.h"
#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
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

using http::testing::BrokenWriter;

// One row per endpoint: asked is the mark expected in the fake backend's asked_summary, and step
// the log field, which the three interval endpoints share.
struct Endpoint {
  const char* path;
  const char* asked;
  const char* step;
  const char* failure;  // the message before ": " and the backend's error
};

const Endpoint kEndpoints[] = {
    {"/usage/summary/day", "day", "usage-summary-interval",
     "failed to get usage summary in day format"},
    {"/usage/summary/week", "week", "usage-summary-interval",
     "failed to get usage summary in week format"},
    {"/usage/summary/month", "month", "usage-summary-interval",
     "failed to get usage summary in month format"},
    {"/usage/summary/today", "today", "usage-summary-today", "failed to get today's usage summary"},
    {"/usage/summary", "all", "usage-summary", "failed to get usage summary"},
};

class SummaryHandlersTest : public ::testing::Test {
 protected:
  SummaryHandlersTest() : service_(*NewService(lila_, threads_.compressor())) {
    service_->RegisterHTTPEndpoints(mux_);
  }

  http::ResponseRecorder Get(const std::string& method, const std::string& path) {
    auto req = http::testing::MakeRequest(method, path);
    http::ResponseRecorder w;
    http::testing::RunSync(mux_.handler()(w, req));
    return w;
  }

  // The order of these members matters. service_ is built from threads_ and lila_, so they come
  // first; destruction runs backwards, so mux_, whose handlers point at the service, goes before
  // service_, and the threads are joined last.
  testing::BackgroundThreads threads_;
  std::shared_ptr<testing::FakeLila> lila_ = std::make_shared<testing::FakeLila>();
  std::shared_ptr<Service> service_;
  http::ServeMux mux_;
};

TEST_F(SummaryHandlersTest, AnswersTheSummaryAsJSON) {
  records::Summary s;
  s.Start = Time::FromUnix(1677664800);  // 2023-03-01T10:00:00Z
  s.Entitled = 1000;
  s.Used = 10;
  s.NumCurrentUsers = 1;
  // This bucket lies 36000 seconds, or ten hours, before Start: midnight of the same day. End is
  // left unset, which the JSON shows as year 1.
  s.Instances = {{Time::FromUnix(1677628800), 10}};
  lila_->summary = s;
  for (const auto& e : kEndpoints) {
    auto w = Get("GET", e.path);
    EXPECT_EQ(w.code(), 200) << e.path;
    // The fake's answer is the same for every path, so only this check tells that each one reached
    // its own backend call.
    EXPECT_EQ(lila_->asked_summary, e.asked);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json") << e.path;
    EXPECT_EQ(w.body(),
              "{\"start\":\"2023-03-01T10:00:00Z\",\"end\":\"0001-01-01T00:00:00Z\","
              "\"entitled\":1000,\"used\":10,\"numCurrentUsers\":1,"
              "\"instances\":[{\"date\":\"2023-03-01T00:00:00Z\",\"count\":10}]}\n")
        << e.path;
  }
  // Without buckets the key "instances" is absent.
  lila_->summary = records::Summary{};
  EXPECT_EQ(Get("GET", "/usage/summary/day").body(),
            "{\"start\":\"0001-01-01T00:00:00Z\",\"end\":\"0001-01-01T00:00:00Z\","
            "\"entitled\":0,\"used\":0,\"numCurrentUsers\":0}\n");
}

TEST_F(SummaryHandlersTest, BackendFailuresAnswer500WithTheEndpointsMessage) {
  lila_->summary = Error("no session data found for today");
  for (const auto& e : kEndpoints) {
    // A new capture for each endpoint keeps the count of one line per request exact.
    LogCapture logs;
    auto w = Get("GET", e.path);
    const std::string msg = std::string(e.failure) + ": no session data found for today";
    EXPECT_EQ(w.code(), 500) << e.path;
    EXPECT_EQ(w.body(), msg + "\n");
    ASSERT_EQ(logs.lines().size(), 1u) << e.path;
    EXPECT_THAT(logs.lines()[0], HasSubstr("level=error msg=\"" + msg + "\""));
    EXPECT_THAT(logs.lines()[0],
                HasSubstr(std::string("periodic=true step=") + e.step + " token="));
  }
}

TEST_F(SummaryHandlersTest, OnlyGetIsServed) {
  for (const auto& e : kEndpoints) {
    // HEAD is in the list because the filter does not let it pass as a form of GET.
    for (const char* method : {"POST", "PUT", "HEAD"}) {
      LogCapture quiet;
      auto w = Get(method, e.path);
      EXPECT_EQ(w.code(), 405) << method << " " << e.path;
      EXPECT_EQ(w.body(), std::string("invalid request on endpoint ") + e.path +
                              ", expecting [GET] but got " + method + "\n");
    }
  }
}

TEST_F(SummaryHandlersTest, AFailedWriteIsReported) {
  LogCapture logs;
  auto req = http::testing::MakeRequest("GET", "/usage/summary/week");
  BrokenWriter w;
  http::testing::RunSync(service_->UsageSummaryWeek(w, req));
  // Exactly one line: the error reply that follows the failed write must not log a second failure
  // on the same broken writer.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0],
              HasSubstr("msg=\"failed to write json response: write tcp: broken pipe\""));
  EXPECT_THAT(logs.lines()[0], HasSubstr("step=usage-summary-interval"));
}

}  // namespace
}  // namespace nalu::usage
