/*
 * Checks the tracing wrapper under the default provider and under a recording one. Serve builds a
 * request and runs it to completion. The fixture's endpoint stores the span context it was given
 * in seen_ and answers with the status asked for in the query, so a test can compare what the
 * handler saw with what the provider recorded.
 */
#include "observe/tracing/wrap_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "observe/tracing/tracer.h"

namespace nalu::tracing {
namespace {

using boost::asio::awaitable;
using http::testing::RunSync;

struct Reply {
  int code;
  std::string body;
};

// An empty `path` is taken from the target up to '?': "/usage/features?status=503" gives path
// "/usage/features" and query "status=503". Pass `path` when the cleaned path differs from the
// target.
Reply Serve(const http::Handler& h, std::string method, std::string target, std::string path = "",
            Context ctx = Context::Background()) {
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
  // The provider is process-wide, so one left installed would carry over into later tests of the
  // same process.
  void TearDown() override { SetTracerProvider(nullptr); }

  // The handler writes to the fixture, so it must not be called after the test ends.
  http::Handler Endpoint() {
    return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
      seen_ = r.ctx.span();
      std::string status = r.Query("status");
      w.WriteHeader(status.empty() ? 200 : std::stoi(status));
      (void)co_await w.Write("endpoint " + r.path);
    };
  }
  // Overwritten by each request to the endpoint, so it holds the last one's span context.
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

  // The tracer used directly: with no provider the context gains no trace id, and calls on the
  // span are ignored.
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
  // The doubled slash and the query stay in the target; the span's name is made from `path`.
  Serve(h, "GET", "/usage//export?status=200", "/usage/export",
        Context::Background().WithSpan(parent));
  Serve(h, "POST", "/usage/features?status=503");
  Serve(h, "GET", "/nowhere?status=404");

  // The requests ran one after another, so the spans ended in request order.
  auto spans = provider->Ended();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "GET /usage/export");
  EXPECT_EQ(spans[0].context.trace_id, parent.trace_id);  // child of the caller's span
  EXPECT_EQ(spans[0].parent.span_id, parent.span_id);
  EXPECT_EQ(seen_.span_id, spans[2].context.span_id);  // the handler ran under the new span
  EXPECT_EQ(spans[1].name, "POST /usage/features");
  EXPECT_EQ(spans[1].status, StatusCode::kError);  // 5xx fails a server span
  EXPECT_EQ(spans[2].status, StatusCode::kUnset);  // 4xx does not
  auto has_code = [](const SpanData& s, int64_t code) {
    for (const auto& [k, v] : s.attributes)
      if (k == "http.status_code") return std::get<int64_t>(v) == code;
    return false;
  };
  EXPECT_TRUE(has_code(spans[1], 503));
  EXPECT_TRUE(has_code(spans[2], 404));
}

}  // namespace
}  // namespace nalu::tracing
