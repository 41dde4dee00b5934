/*
 * Tests the scrape handler end to end: each request runs synchronously against a recorder, and the
 * reply is compared as text. The first tests use small registries of their own to check format
 * choice, compression, the error reply and the handler's self-counting. The last one assembles the
 * collectors, database, request and scrape metrics in one registry and passes the output to format
 * checkers.
 */
#include "observe/metrics/metrics_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "observe/metrics/collectors.h"
#include "observe/metrics/db_tracker.h"
#include "observe/metrics/exposition.h"
#include "observe/metrics/family.h"
#include "observe/metrics/instrumented_handler.h"
#include "observe/testing/metrics_testing.h"

namespace nalu::metrics {
namespace {

using http::testing::RunSync;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Inflates in one call, so the output buffer must be large enough from the start. With 100 bytes
// of input there is room for 100 * 20 + 1024 = 3024; a stream that expands further would miss
// Z_STREAM_END and fail the test.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// An empty argument leaves its header out altogether, which is how the tests ask for the default
// format or an uncompressed body.
http::Request Get(std::string accept = "", std::string encoding = "") {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  if (!accept.empty()) r.headers.Set("Accept", accept);
  if (!encoding.empty()) r.headers.Set("Accept-Encoding", encoding);
  return r;
}

struct Scrape {
  int code;
  std::string content_type, encoding, body;
};

// The recorder is local, so everything a test looks at is copied into the returned Scrape. RunSync
// finishes the coroutine before the handler's references to `w` and `r` go out of scope.
Scrape Serve(const http::Handler& h, http::Request r) {
  http::ResponseRecorder w;
  RunSync(h(w, r));
  return {w.code(), std::string(w.sent_header().Get("Content-Type")),
          std::string(w.sent_header().Get("Content-Encoding")), w.body()};
}

// Describes a valid name so that registration succeeds; the error appears only when the registry
// gathers.
class FailingCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {{"broken", {}}}; }
  Status Collect(std::vector<MetricFamily>&) const override { return Error("disk on fire"); }
};

TEST(MetricsHandlerTest, ServesEitherFormatPlainOrGzipped) {
  Registry reg;
  auto g = NewGaugeVec("up", "Up.", {});
  ASSERT_TRUE(reg.Register(g).ok());
  g->WithLabelValues({}).Set(1);
  http::Handler h = ScrapeHandlerFor(reg);

  Scrape text = Serve(h, Get());
  EXPECT_EQ(text.code, 200);
  EXPECT_EQ(text.content_type, kTextContentType);
  EXPECT_EQ(text.encoding, "");
  EXPECT_EQ(text.body, "# HELP up Up.\n# TYPE up gauge\nup 1\n");

  Scrape om = Serve(h, Get("application/openmetrics-text; version=1.0.0"));
  EXPECT_EQ(om.content_type, kOpenMetricsContentType);
  // Same sample as above, but OpenMetrics writes the gauge value as 1.0 and closes with the # EOF
  // line.
  EXPECT_EQ(om.body, "# HELP up Up.\n# TYPE up gauge\nup 1.0\n# EOF\n");

  Scrape zipped = Serve(h, Get("application/openmetrics-text", "gzip, deflate"));
  EXPECT_EQ(zipped.encoding, "gzip");
  EXPECT_EQ(zipped.content_type, kOpenMetricsContentType);
  // Compression must not alter the content: unzipped, it equals the plain OpenMetrics reply.
  EXPECT_EQ(Gunzip(zipped.body), om.body);
}

TEST(MetricsHandlerTest, GatherFailureAnswers500PlainText) {
  Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FailingCollector>()).ok());
  // Asks for gzip on purpose: the error reply must still be uncompressed, without a
  // Content-Encoding header.
  Scrape s = Serve(ScrapeHandlerFor(reg), Get("", "gzip"));
  EXPECT_EQ(s.code, 500);
  EXPECT_EQ(s.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(s.encoding, "");
  EXPECT_THAT(s.body, HasSubstr("An error has occurred while serving metrics:\n\n"));
  // The newline after the collector's message is the one HttpError appends.
  EXPECT_THAT(s.body, HasSubstr("disk on fire\n"));
}

// Follows the counter through its life: present at 0 before any scrape, raised after each reply,
// shared between handlers, and split by status code.
TEST(MetricsHandlerTest, SelfInstrumentationCountsScrapesByCode) {
  Registry reg;
  auto h = InstrumentMetricHandler(reg, ScrapeHandlerFor(reg));
  ASSERT_TRUE(h.ok());
  // Gathers from the registry directly, since a scrape through the handler would itself change the
  // counts.
  auto fams = testing::MustGather(reg);
  for (const char* code : {"200", "500", "503"}) {
    const Metric* m =
        testing::FindMetric(fams, "promhttp_metric_handler_requests_total", {{"code", code}});
    ASSERT_NE(m, nullptr) << code;
    EXPECT_EQ(m->value, 0);
  }
  Scrape first = Serve(*h, Get());
  // The scrape sees itself in flight, and is counted once it is done.
  EXPECT_THAT(first.body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
  EXPECT_THAT(first.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"));
  // Shows 1, not 2: the body is built before this second scrape is counted.
  Scrape second = Serve(*h, Get());
  EXPECT_THAT(second.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));

  // A second handler on the same registry shares the two families.
  auto again = InstrumentMetricHandler(reg, ScrapeHandlerFor(reg));
  ASSERT_TRUE(again.ok());
  // Third successful scrape in total: two through the first handler and one through the second,
  // hence the 3 expected below.
  Serve(*again, Get());
  fams = testing::MustGather(reg);
  EXPECT_EQ(
      testing::FindMetric(fams, "promhttp_metric_handler_requests_total", {{"code", "200"}})->value,
      3);

  // Failed scrapes are counted under 500.
  ASSERT_TRUE(reg.Register(std::make_shared<FailingCollector>()).ok());
  // The first handler sees the collector added after it was built, because it holds a pointer to
  // the registry and gathers anew for each request.
  EXPECT_EQ(Serve(*h, Get()).code, 500);
  auto failing_count = [&] {
    // Gather fails now; read the family directly.
    auto c =
        std::dynamic_pointer_cast<CounterVec>(reg.Find("promhttp_metric_handler_requests_total"));
    return c->WithLabelValues({"500"}).Value();
  };
  EXPECT_EQ(failing_count(), 1);
}

// The whole service set (collectors, request, database and scrape metrics)
// exposed in both formats and checked by promtool and the OpenMetrics parser.
TEST(MetricsHandlerTest, FullServiceExpositionIsValid) {
  Registry reg;
  for (auto c : {NewBuildInfoCollector(), NewRuntimeCollector(), NewProcessCollector()})
    ASSERT_TRUE(reg.Register(c).ok());
  auto db = NewDBTracker(reg);
  ASSERT_TRUE(db.ok());
  (*db)->ObserveDBTiming(Context::Background(), "GetUsageSummary", std::chrono::milliseconds(3));
  // A sampled span, which is what lets the second database timing carry an exemplar. Only the last
  // byte of the trace id is set, so it prints as 31 hex zeros and a 7.
  SpanContext sampled;
  sampled.trace_id[15] = 7;
  sampled.span_id[7] = 1;
  sampled.trace_flags = 1;
  (*db)->ObserveDBTiming(Context::Background().WithSpan(sampled), "SaveCheckIn",
                         std::chrono::seconds(2));
  // Writes five bytes without choosing a status, so the request metrics must show code 200 and a
  // size sum of 5.
  auto inst = NewInstrumentedHandler(
      reg, [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
        (void)co_await w.Write("hello");
      });
  ASSERT_TRUE(inst.ok());
  http::Request r = Get();
  r.path = r.target = "/version";
  Serve(inst->handler, r);
  auto scrape = InstrumentMetricHandler(reg, ScrapeHandlerFor(reg));
  ASSERT_TRUE(scrape.ok());
  // One scrape before the checked ones, so the exposition also contains a scrape count above zero.
  Serve(*scrape, Get());

  Scrape text = Serve(*scrape, Get());
  std::string out;
  int rc = testing::PromtoolCheck(text.body, out);
  // -1 means the check could not be run, for instance where promtool is not installed; the
  // substring checks below still apply.
  if (rc != -1) {
    EXPECT_EQ(rc, 0) << out << "\n" << text.body;
  }
  // The bucket entry belongs to the 2 second call: 2.588 is the bound that must hold it. The event
  // label also shows the operation name turned from SaveCheckIn into save_check_in.
  for (const char* name :
       {"nalu_build_info{checksum=", "nalu_threads ", "nalu_heap_inuse_bytes ",
        "process_cpu_seconds_total ", "process_open_fds ", "process_max_fds ",
        "process_virtual_memory_bytes ", "process_virtual_memory_max_bytes ",
        "process_resident_memory_bytes ", "process_start_time_seconds ",
        "naluvex_db_duration_seconds_bucket{event=\"save_check_in\",le=\"2.588",
        "http_requests_total{code=\"200\",method=\"get\"} 1\n", "http_requests_in_flight 0\n",
        "http_response_size_bytes_sum{code=\"200\",method=\"get\"} 5\n"})
    EXPECT_THAT(text.body, HasSubstr(name));

  Scrape om = Serve(*scrape, Get("application/openmetrics-text"));
  EXPECT_THAT(testing::CheckOpenMetrics(om.body), IsEmpty()) << om.body;
  EXPECT_THAT(om.body, HasSubstr("le=\"2.588"));
  // The exemplar sits on a bucket with count 1 and repeats the observed value, 2.0 seconds, after
  // the trace id.
  EXPECT_THAT(om.body, HasSubstr("} 1 # {trace_id=\"00000000000000000000000000000007\"} 2.0 "));
}

}  // namespace
}  // namespace nalu::metrics
