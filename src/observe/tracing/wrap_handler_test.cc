#include "observe/tracing/wrap_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "observe/metrics/testing.h"
#include "observe/tracing/tracer.h"

namespace nalu::tracing {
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

Reply Serve(const http::Handler& h, std::string method, std::string target,
            std::string path = "", Context ctx = Context::Background()) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  r.path = path.empty() ? target.substr(0, target.find('?')) : path;
  if (auto q = target.find('?'); q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.headers.Set("Accept", "application/openmetrics-text");
  r.ctx = ctx;
  http::ResponseRecorder w;
  RunSync(h(w, r));
  return {w.code(), w.body()};
}

// An endpoint that answers with the status in the query and reports the span
// context it saw.
class TracingTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTracerProvider(nullptr); }

  http::Handler Endpoint() {
    return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
      seen_ = r.ctx.span();
      std::string status = r.Query("status");
      w.WriteHeader(status.empty() ? 200 : std::stoi(status));
      (void)co_await w.Write("endpoint " + r.path);
    };
  }
  SpanContext seen_;
};

TEST_F(TracingTest, DefaultProviderRecordsNothingAndKeepsTheContextsSpan) {
  SpanContext parent;
  parent.trace_id[0] = 1;
  parent.span_id[0] = 2;  // not sampled
  Serve(WrapHandler(Endpoint()), "GET", "/version", "", Context::Background().WithSpan(parent));
  EXPECT_EQ(seen_.trace_id, parent.trace_id);
  EXPECT_EQ(seen_.span_id, parent.span_id);
  EXPECT_FALSE(seen_.IsSampled());

  auto [ctx, span] = Tracer("test").Start(Context::Background(), "x");
  EXPECT_FALSE(span.IsRecording());
  EXPECT_FALSE(ctx.span().HasTraceID());
  span.SetStatus(StatusCode::kError, "ignored");
  span.End();
}

TEST_F(TracingTest, RecordingProviderNamesSpansByMethodAndCleanedPath) {
  auto provider = std::make_shared<RecordingTracerProvider>();
  SetTracerProvider(provider);
  SpanContext parent;
  parent.trace_id[3] = 9;
  parent.span_id[0] = 5;
  parent.trace_flags = 1;
  http::Handler h = WrapHandler(Endpoint());
  Serve(h, "GET", "/usage//export?status=200", "/usage/export",
        Context::Background().WithSpan(parent));
  Serve(h, "POST", "/usage/features?status=503");
  Serve(h, "GET", "/nowhere?status=404");

  auto spans = provider->Ended();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "GET /usage/export");
  EXPECT_EQ(spans[0].context.trace_id, parent.trace_id);  // child of the caller's span
  EXPECT_EQ(spans[0].parent.span_id, parent.span_id);
  EXPECT_EQ(seen_.span_id, spans[2].context.span_id);  // the handler ran under the new span
  EXPECT_EQ(spans[1].name, "POST /usage/features");
  EXPECT_EQ(spans[1].status, StatusCode::kError);   // 5xx fails a server span
  EXPECT_EQ(spans[2].status, StatusCode::kUnset);   // 4xx does not
  auto has_code = [](const SpanData& s, int64_t code) {
    for (const auto& [k, v] : s.attributes)
      if (k == "http.status_code") return std::get<int64_t>(v) == code;
    return false;
  };
  EXPECT_TRUE(has_code(spans[1], 503));
  EXPECT_TRUE(has_code(spans[2], 404));
}

TEST_F(TracingTest, MetricsPathIsRoutedAroundTracingAndRequestMetrics) {
  metrics::Registry reg;
  auto wrapped = WrapHandlerWithMetrics(reg, Endpoint());
  ASSERT_TRUE(wrapped.ok());
  EXPECT_FALSE(WrapHandlerWithMetrics(reg, Endpoint()).ok());  // request metrics taken

  struct Case {
    const char* method;
    const char* target;
    bool scrape;
  };
  const Case cases[] = {
      {"GET", "/metrics", true},           {"POST", "/metrics", true},
      {"OPTIONS", "/metrics", true},       {"GET", "/metrics?name=x", false},
      {"GET", "/metrics/", false},         {"GET", "//metrics", false},
  };
  for (const Case& c : cases) {
    Reply r = Serve(*wrapped, c.method, c.target);
    EXPECT_EQ(r.body.starts_with("endpoint"), !c.scrape) << c.method << " " << c.target;
  }
  auto fams = metrics::testing::MustGather(reg);
  // Three requests went down the chain; three scrapes were counted apart.
  const metrics::Metric* served =
      metrics::testing::FindMetric(fams, "http_requests_total", {{"method", "get"}});
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->value, 3);
  EXPECT_EQ(metrics::testing::FindMetric(fams, "promhttp_metric_handler_requests_total",
                                         {{"code", "200"}})
                ->value,
            3);
}

TEST_F(TracingTest, SampledSpansPutTraceIdExemplarsOnRequestMetrics) {
  metrics::Registry reg;
  auto wrapped = WrapHandlerWithMetrics(reg, Endpoint());
  ASSERT_TRUE(wrapped.ok());

  Serve(*wrapped, "GET", "/version");
  std::string plain = Serve(*wrapped, "GET", "/metrics").body;
  EXPECT_THAT(metrics::testing::CheckOpenMetrics(plain), IsEmpty()) << plain;
  EXPECT_THAT(plain, Not(HasSubstr("trace_id")));

  auto provider = std::make_shared<RecordingTracerProvider>();
  SetTracerProvider(provider);
  Serve(*wrapped, "GET", "/version");
  std::string traced = Serve(*wrapped, "GET", "/metrics").body;
  EXPECT_THAT(metrics::testing::CheckOpenMetrics(traced), IsEmpty()) << traced;
  ASSERT_EQ(provider->Ended().size(), 1u);  // the scrape itself is not traced
  const std::string trace_id = provider->Ended()[0].context.TraceIDHex();
  EXPECT_THAT(traced, ::testing::ContainsRegex(
                          "http_request_duration_seconds_bucket\\{code=\"200\",method=\"get\","
                          "le=\"[^\"]+\"\\} 2 # \\{trace_id=\"" + trace_id + "\"\\}"));
  EXPECT_THAT(traced, HasSubstr("# {trace_id=\"" + trace_id + "\"} 17.0 "));  // reply size
  EXPECT_THAT(traced, Not(HasSubstr("http_requests_total{code=\"200\",method=\"get\"} 2.0 #")));
}

}  // namespace
}  // namespace nalu::tracing
