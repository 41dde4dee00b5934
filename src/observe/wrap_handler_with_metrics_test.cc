/*
 * Drives the whole wrapped pipeline against a fresh registry: one test checks which targets reach
 * the scrape handler, the other how trace ids turn up as exemplars. Serve runs a single request to
 * completion and returns status and body. A body starting with "endpoint" shows that the request
 * went down the chain and was not answered by the scrape handler.
 */
#include "observe/wrap_handler_with_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "observe/testing/metrics_testing.h"
#include "observe/tracing/tracer.h"

namespace nalu::observe {
namespace {

using boost::asio::awaitable;
using http::testing::RunSync;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct Reply {
  int code;
  std::string body;
};

Reply Serve(const http::Handler& h, std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  // Cut at '?' but not cleaned, so "//metrics" keeps its doubled slash.
  r.path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string::npos) r.raw_query = target.substr(q + 1);
  // Asks for OpenMetrics, the text format whose samples can carry exemplars.
  r.headers.Set("Accept", "application/openmetrics-text");
  http::ResponseRecorder w;
  RunSync(h(w, r));
  return {w.code(), w.body()};
}

class WrapHandlerWithMetricsTest : public ::testing::Test {
 protected:
  // Clears the process-wide provider, so that one installed by a test does not trace the requests
  // of the next.
  void TearDown() override { tracing::SetTracerProvider(nullptr); }

  // Answers "endpoint <path>" with status 200.
  static http::Handler Endpoint() {
    return [](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
      (void)co_await w.Write("endpoint " + r.path);
    };
  }
};

TEST_F(WrapHandlerWithMetricsTest, MetricsPathIsRoutedAroundTracingAndRequestMetrics) {
  metrics::Registry reg;
  auto wrapped = WrapHandlerWithMetrics(reg, Endpoint());
  ASSERT_TRUE(wrapped.ok());
  EXPECT_FALSE(WrapHandlerWithMetrics(reg, Endpoint()).ok());  // request metrics taken

  struct Case {
    const char* method;
    const char* target;
    bool scrape;
  };
  // Just the exact target "/metrics" is scraped, whatever the method; a query, a trailing slash or
  // a doubled slash sends the request to the endpoint.
  const Case cases[] = {
      {"GET", "/metrics", true},         {"POST", "/metrics", true},  {"OPTIONS", "/metrics", true},
      {"GET", "/metrics?name=x", false}, {"GET", "/metrics/", false}, {"GET", "//metrics", false},
  };
  for (const Case& c : cases) {
    Reply r = Serve(*wrapped, c.method, c.target);
    EXPECT_EQ(r.body.starts_with("endpoint"), !c.scrape) << c.method << " " << c.target;
  }
  auto fams = metrics::testing::MustGather(reg);
  // Three requests went down the chain; three scrapes were counted apart.
  const metrics::Metric* served =
      metrics::testing::FindMetric(fams, "http_requests_total", {{"method", "get"}});
  // ASSERT stops the test on null, before the pointer is read below.
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->value, 3);
  EXPECT_EQ(metrics::testing::FindMetric(fams, "promhttp_metric_handler_requests_total",
                                         {{"code", "200"}})
                ->value,
            3);
}

TEST_F(WrapHandlerWithMetricsTest, SampledSpansPutTraceIdExemplarsOnRequestMetrics) {
  metrics::Registry reg;
  auto wrapped = WrapHandlerWithMetrics(reg, Endpoint());
  ASSERT_TRUE(wrapped.ok());

  // Served before a provider is installed: the request has no trace id, so the scrape must show
  // none.
  Serve(*wrapped, "GET", "/version");
  std::string plain = Serve(*wrapped, "GET", "/metrics").body;
  EXPECT_THAT(metrics::testing::CheckOpenMetrics(plain), IsEmpty()) << plain;
  EXPECT_THAT(plain, Not(HasSubstr("trace_id")));

  // The chain was built before this point; the provider still takes effect because the wrapper
  // asks for it on each request.
  auto provider = std::make_shared<tracing::RecordingTracerProvider>();
  tracing::SetTracerProvider(provider);
  Serve(*wrapped, "GET", "/version");
  std::string traced = Serve(*wrapped, "GET", "/metrics").body;
  EXPECT_THAT(metrics::testing::CheckOpenMetrics(traced), IsEmpty()) << traced;
  ASSERT_EQ(provider->Ended().size(), 1u);  // the scrape itself is not traced
  const std::string trace_id = provider->Ended()[0].context.TraceIDHex();
  // The exemplar sits on the bucket of the traced request; the untraced one
  // counts there too unless it took longer (a cumulative count of 1 or 2).
  EXPECT_THAT(traced, ::testing::ContainsRegex(
                          "http_request_duration_seconds_bucket\\{code=\"200\",method=\"get\","
                          "le=\"[^\"]+\"\\} [12] # \\{trace_id=\"" +
                          trace_id + "\"\\}"));
  // The body "endpoint /version" is 9 + 8 = 17 bytes, which is the value the size exemplar must
  // record.
  EXPECT_THAT(traced, HasSubstr("# {trace_id=\"" + trace_id + "\"} 17.0 "));  // reply size
  // The two GET requests bring this counter to 2; it must carry no exemplar, although OpenMetrics
  // allows one on a counter total.
  EXPECT_THAT(traced, Not(HasSubstr("http_requests_total{code=\"200\",method=\"get\"} 2.0 #")));
}

}  // namespace
}  // namespace nalu::observe
