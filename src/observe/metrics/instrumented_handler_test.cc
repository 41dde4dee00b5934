/*
 * Sends requests through the measured handler and reads the metrics back by gathering a real
 * registry. The fixture installs one inner handler that obeys action_ and throw_ at call time, so
 * a test sets these, calls Serve to run the coroutine to its end, and then inspects the registry.
 * The request size is also tested on its own, without a registry.
 */
#include "observe/metrics/instrumented_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "observe/testing/metrics_testing.h"

namespace nalu::metrics {
namespace {

using boost::asio::awaitable;
using http::testing::RunSync;

// What the inner handler does for one case.
struct Action {
  int status = 0;    // 0: no WriteHeader
  std::string body;  // written after the status
};

class InstrumentedHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = NewInstrumentedHandler(
        reg_, [this](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
          // Reads the gauge while the request is still inside the inner handler, the only time it
          // can be seen above 0.
          in_flight_seen_ = Gauge("http_requests_in_flight");
          if (throw_) throw std::runtime_error("boom");
          // Status 0 skips WriteHeader, which lets a case check the code reported when the handler
          // never sets one.
          if (action_.status) w.WriteHeader(action_.status);
          if (!action_.body.empty()) (void)co_await w.Write(action_.body);
        });
    ASSERT_TRUE(h.ok());
    handler_ = *h;
  }

  double Gauge(const char* name) {
    // The gathered families are a temporary that lives until the end of this statement, long
    // enough to copy the value out.
    return testing::FindMetric(testing::MustGather(reg_), name)->value;
  }
  // r.proto keeps its default, which the size test below counts as the 8 bytes of "HTTP/1.1".
  void Serve(std::string method, Action a) {
    action_ = std::move(a);
    http::Request r;
    r.method = std::move(method);
    r.target = r.path = "/usage/features";
    http::ResponseRecorder w;
    RunSync(handler_(w, r));
  }
  double Count(const char* code, const char* method) {
    // Kept in a variable because m points into it.
    auto fams = testing::MustGather(reg_);
    const Metric* m =
        testing::FindMetric(fams, "http_requests_total", {{"code", code}, {"method", method}});
    // A child that does not exist yet reads as 0, so a test can take a count before the first
    // matching request.
    return m ? m->value : 0;
  }

  Registry reg_;
  InstrumentedHandler handler_;
  Action action_;
  bool throw_ = false;
  double in_flight_seen_ = -1;
};

TEST_F(InstrumentedHandlerTest, LabelsFollowStatusAndMethodRules) {
  struct Case {
    const char* method;
    Action action;
    const char* code;
    const char* label;
  };
  // The cases cover both accepted spellings, mixed case, methods outside the known ten, and code
  // 1000, which bypasses the child table.
  const Case cases[] = {
      {"GET", {}, "200", "get"},                  // wrote nothing
      {"POST", {0, "only body"}, "200", "post"},  // body without a status
      {"GET", {404, "x"}, "404", "get"},
      {"DELETE", {405, "not allowed"}, "405", "delete"},
      {"get", {201, ""}, "201", "get"},
      {"PATCH", {}, "200", "patch"},
      {"Get", {}, "200", "unknown"},
      {"PROPFIND", {207, ""}, "207", "unknown"},
      {"OPTIONS", {}, "200", "options"},
      {"notify", {}, "200", "notify"},
      {"BREW", {1000, ""}, "1000", "unknown"},  // outside the usual code range
  };
  for (const Case& c : cases) {
    // Comparing with the count just before makes each case independent of the requests served
    // earlier.
    double before = Count(c.code, c.label);
    Serve(c.method, c.action);
    EXPECT_EQ(Count(c.code, c.label), before + 1) << c.method << " " << c.code;
    EXPECT_EQ(sanitizeMethod(c.method), c.label) << c.method;
  }
  // The requests run one after another, so the last one saw only itself in flight.
  EXPECT_EQ(in_flight_seen_, 1);
  EXPECT_EQ(Gauge("http_requests_in_flight"), 0);
}

TEST_F(InstrumentedHandlerTest, MeasuresSizesAndDuration) {
  Serve("POST", {201, std::string(3000, 'x')});
  auto fams = testing::MustGather(reg_);
  const Labels labels{{"code", "201"}, {"method", "post"}};
  const Metric* resp = testing::FindMetric(fams, "http_response_size_bytes", labels);
  const Metric* req = testing::FindMetric(fams, "http_request_size_bytes", labels);
  const Metric* dur = testing::FindMetric(fams, "http_request_duration_seconds", labels);
  ASSERT_TRUE(resp && req && dur);
  EXPECT_EQ(resp->sample_sum, 3000);
  // Byte bounds 1024, 2756.3, 7419.4...: 3000 counts from the third on.
  EXPECT_EQ(resp->buckets[1].cumulative_count, 0u);
  EXPECT_EQ(resp->buckets[2].cumulative_count, 1u);
  // "/usage/features" + "POST" + "HTTP/1.1" with no headers, host or body.
  EXPECT_EQ(req->sample_sum, 15 + 4 + 8);
  EXPECT_EQ(dur->sample_count, 1u);
  // Real time is measured, so only loose limits are checked.
  EXPECT_GE(dur->sample_sum, 0);
  EXPECT_LT(dur->sample_sum, 5);
}

TEST(ApproximateRequestSizeTest, CountsUrlMethodProtoHeadersHostAndDeclaredBody) {
  http::Request r;
  r.method = "POST";
  r.path = "/usage/features";
  r.raw_query = "a=1";
  r.host = "localhost:8080";
  r.headers.Add("Host", "localhost:8080");  // counted once, as the host
  r.headers.Add("Accept", "a");
  r.headers.Add("Accept", "bc");
  r.headers.Add("Content-Length", "10");
  r.content_length = 10;
  // The URL part is 15 for the path and 4 for "?a=1". Each Accept field counts its name again, and
  // the Host field is left out because r.host already supplies the 14. The total is 86.
  EXPECT_EQ(approximateRequestSize(r), (15 + 4) + 4 + 8 + (6 + 1) + (6 + 2) + (14 + 2) + 14 + 10);
  r.content_length.reset();
  // The header text and the declared length are counted separately, so both are removed: 16 and 10
  // bytes, plus 4 for the query, bring 86 down to 56.
  r.headers.Del("Content-Length");
  r.raw_query.clear();
  EXPECT_EQ(approximateRequestSize(r), 15 + 4 + 8 + (6 + 1) + (6 + 2) + 14);
}

TEST_F(InstrumentedHandlerTest, AbnormalEndStillLeavesInFlight) {
  throw_ = true;
  // The exception must reach the caller through the coroutine, while the gauge still drops on the
  // way out.
  EXPECT_THROW(Serve("GET", {}), std::runtime_error);
  EXPECT_EQ(Gauge("http_requests_in_flight"), 0);
  // An aborted request is not counted, not even under the default code 200.
  EXPECT_EQ(Count("200", "get"), 0);
}

TEST_F(InstrumentedHandlerTest, SecondRegistrationOnTheSameRegistryFails) {
  // SetUp already registered the same names on reg_. The handler passed here is merely a valid
  // inner handler and never runs.
  auto again = NewInstrumentedHandler(reg_, handler_.handler);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), ::testing::HasSubstr("duplicate"));
}

}  // namespace
}  // namespace nalu::metrics
