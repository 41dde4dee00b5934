// The timing decorator over the PostgreSQL LicenseDB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "observe/metrics/db_tracker.h"
#include "observe/testing/metrics_testing.h"
#include "observe/tracing/tracer.h"
#include "storage/license_tracer.h"
#include "storage/pg/license_db.h"
#include "storage/testing/migrated_pg_fixture.h"
#include "storage/testing/test_database.h"
#include "util/run_sync.h"

namespace nalu::storage {
namespace {

using metrics::testing::FindMetric;

// Runs a licenseTracer over a real PostgreSQL LicenseDB, with a private metrics registry for the
// timings and a recording provider for the spans, so tests can compare both with what the calls
// returned.
class LicenseTracerTest : public testing::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    // Without a ready database, ldb_ stays null and the recording provider is not installed.
    if (!Ready()) return;
    auto tracker = metrics::NewDBTracker(registry_);
    ASSERT_TRUE(tracker.ok());
    auto inner = OpenLicenseDB();
    ASSERT_TRUE(inner);
    ldb_ = std::make_unique<licenseTracer>(std::move(inner), *tracker);
    // The provider is process-wide. It can be installed after ldb_ is built because the decorator
    // asks for its tracer on each call.
    tracing::SetTracerProvider(provider_);
  }
  // Puts the global provider back, so spans of later tests do not land in this test's recorder.
  void TearDown() override { tracing::SetTracerProvider(nullptr); }

  std::vector<metrics::MetricFamily> Gather() {
    auto fams = registry_.Gather();
    EXPECT_TRUE(fams.ok());
    return fams.ok() ? *fams : std::vector<metrics::MetricFamily>{};
  }

  // Drives one awaitable to its end on io_ before returning, so calls made through it run strictly
  // one after another.
  template <class T>
  T Run(asio::awaitable<T> task) {
    return RunSync(io_, std::move(task));
  }
  // Both overloads reduce a call's outcome to a Status, dropping any value, so that calls with
  // different result types fit in one table.
  static Status StatusOf(const Status& s) { return s; }
  template <class T>
  static Status StatusOf(const Result<T>& r) {
    return r.ok() ? Status() : Status(r.error());
  }

  // Count of naluvex_db_duration_seconds{event}.
  uint64_t Count(const std::string& event) {
    auto fams = Gather();
    // m comes from fams, so fams is kept in a named local while m is read. An event never reported
    // has no series and counts as 0.
    const metrics::Metric* m = FindMetric(fams, "naluvex_db_duration_seconds", {{"event", event}});
    return m ? m->sample_count : 0;
  }
  double Sum(const std::string& event) {
    auto fams = Gather();
    const metrics::Metric* m = FindMetric(fams, "naluvex_db_duration_seconds", {{"event", event}});
    return m ? m->sample_sum : 0;
  }

  metrics::Registry registry_;
  std::shared_ptr<tracing::RecordingTracerProvider> provider_ =
      std::make_shared<tracing::RecordingTracerProvider>();
  asio::io_context io_;
  // Declared last and therefore destroyed first, while io_ and registry_ still exist.
  std::unique_ptr<LicenseDB> ldb_;
};

TEST_F(LicenseTracerTest, EveryCallIsSpannedAndTimedUnderItsEventLabel) {
  // A fixed parent with non-zero ids: a span that lost the caller's context would match neither
  // the parent span id nor the trace id checked below.
  SpanContext parent;
  parent.trace_id[0] = 0x7a;
  parent.span_id[0] = 0x01;
  parent.trace_flags = 1;
  auto ctx = Context::Background().WithSpan(parent);
  // The generic parameter lets one no-op callback serve both streaming reads, whose record types
  // differ.
  auto none = [](const auto&) -> asio::awaitable<Status> { co_return Status(); };
  LicenseDB& l = *ldb_;
  // Expected span name, expected metric label and actual outcome of one call. Braced initializers
  // are evaluated left to right, so the calls run in table order and row i belongs to the i-th
  // ended span.
  struct Case {
    const char* span;
    const char* event;
    Status got;
  };
  // In the order of the calls; the empty summary makes GetUsageSummary
  // and GetUsageSummaryToday fail.
  const Case cases[] = {
      {"SaveLicense", "save_license", StatusOf(Run(l.SaveLicense(ctx, "L", "P")))},
      {"SaveGrant", "save_grant",
       StatusOf(
           Run(l.SaveGrant(ctx, "f", "L", Time::Now(), Time::Now(), "s", records::ID(), "c")))},
      {"GetGrant", "get_grant", StatusOf(Run(l.GetGrant(ctx, 1)))},
      {"ExtendGrant", "extend_grant", StatusOf(Run(l.ExtendGrant(ctx, 1, Time::Now())))},
      {"SaveCheckIn", "save_check_in", StatusOf(Run(l.SaveCheckIn(ctx, 1, Time::Now(), {})))},
      {"GetNumberOfGrants", "get_number_of_grants",
       StatusOf(Run(l.GetNumberOfGrants(ctx, "f", "L")))},
      {"GetUsageReport", "get_usage_report", StatusOf(Run(l.GetUsageReport(ctx)))},
      {"CountActiveSessions", "count_active_sessions",
       StatusOf(Run(l.CountActiveSessions(ctx, Time::Now(), Time::Now())))},
      {"SaveFeatureUsage", "save_feature_usage", StatusOf(Run(l.SaveFeatureUsage(ctx, {})))},
      {"GetFeatureUsage", "get_feature_usage",
       StatusOf(Run(l.GetFeatureUsage(ctx, "", Time::Now(), Time::Now(), none)))},
      {"GetLicenseUsage", "get_license_usage",
       StatusOf(Run(l.GetLicenseUsage(ctx, Time::Now(), Time::Now(), none)))},
      {"CleanupFeatureUsage", "cleanup_feature_usage",
       StatusOf(Run(l.CleanupFeatureUsage(ctx, Time::FromUnix(0))))},
      {"GetUsageSummary", "get_usage_summary", StatusOf(Run(l.GetUsageSummary(ctx)))},
      {"GetUsageSummaryInterval", "get_usage_summary_interval",
       StatusOf(Run(l.GetUsageSummaryInterval(ctx, "day")))},
      {"GetUsageSummaryToday", "get_usage_summary_today",
       StatusOf(Run(l.GetUsageSummaryToday(ctx)))},
      {"UpdateSummary", "update_summary", StatusOf(Run(l.UpdateSummary(ctx, {1}, {1})))},
  };
  // Both run before the spans are collected, so a span from either would break the size check
  // below. Close comes last because the calls in the table need the open database.
  EXPECT_TRUE(Run(l.Ping()).ok());
  EXPECT_TRUE(l.Close().ok());  // untimed, no span

  auto spans = provider_->Ended();
  // Must be fatal: the loop indexes spans by the table's positions.
  ASSERT_EQ(spans.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.span);
    // Exactly 1 also shows that the CallTrace destructor did not report again after Done.
    EXPECT_EQ(Count(c.event), 1u);
    EXPECT_EQ(spans[i].name, c.span);
    EXPECT_EQ(spans[i].tracer, kStorageTracerName);
    EXPECT_EQ(spans[i].parent.span_id, parent.span_id);
    EXPECT_EQ(spans[i].context.trace_id, parent.trace_id);
    EXPECT_TRUE(spans[i].attributes.empty());
    // The expected marking follows from what the call really returned, so the table needs no
    // column for failures. A success leaves the status unset rather than setting it to an OK
    // value.
    if (c.got.ok()) {
      EXPECT_EQ(spans[i].status, tracing::StatusCode::kUnset);
      EXPECT_TRUE(spans[i].errors.empty());
    } else {
      EXPECT_EQ(spans[i].status, tracing::StatusCode::kError);
      EXPECT_EQ(spans[i].status_description, c.got.error().message());
      // One element exactly: the error is recorded once, with the message the caller received.
      EXPECT_THAT(spans[i].errors, ::testing::ElementsAre(c.got.error().message()));
    }
  }
  // Errors come back as the wrapped call gave them.
  EXPECT_EQ(cases[7].got.error().message(), "db: function not implemented");
  // Index 7 is the CountActiveSessions row and index 12 below is GetUsageSummary; adding or moving
  // rows ahead of them shifts these numbers.
  EXPECT_EQ(cases[7].got.error().kind(), ErrorKind::kNotImplemented);
  EXPECT_EQ(cases[12].got.error().message(),
            "failed to request number of used sessions: cannot scan NULL into uint64 (column "
            "get_num_used_tokens)");
  // Stays 0 if the metric family is missing, which fails the comparison below. There is one series
  // per event label, so the 16 rows must give 16.
  size_t series = 0;
  for (const auto& f : Gather()) {
    if (f.name == "naluvex_db_duration_seconds") series = f.metrics.size();
  }
  EXPECT_EQ(series, std::size(cases));  // nothing for Ping and Close
}

TEST_F(LicenseTracerTest, StreamingTimeIncludesTheCallbacks) {
  // Four rows with distinct instance ids, a1 to a4, so the read has four reports to deliver.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, "
                "time, session_id, component) SELECT 'c', 'a' || g, 1, now(), '', '' "
                "FROM generate_series(1, 4) g")
          .ok());
  // The range runs from the epoch to 4,000,000,000 seconds, near the end of this century, so the
  // rows stamped now() fall inside it.
  Status st = Run(ldb_->GetFeatureUsage(
      Context::Background(), "", Time::FromUnix(0), Time::FromUnix(4'000'000'000),
      [](const records::FeatureReport&) -> asio::awaitable<Status> {
        // Suspends the coroutine for 60 ms per report without blocking the thread. A steady timer
        // does not fire early, which gives the sum below a firm lower bound.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(60));
        co_await t.async_wait(asio::use_awaitable);
        co_return Status();
      }));
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The whole stream is one observation, not one per report.
  EXPECT_EQ(Count("get_feature_usage"), 1u);
  // 4 reports at 60 ms each make 240 ms, or 0.24 seconds, reached only if the callbacks run in
  // turn and inside the timed section.
  EXPECT_GE(Sum("get_feature_usage"), 0.24);

  // Without a recording provider the timing is still reported.
  tracing::SetTracerProvider(nullptr);
  ASSERT_TRUE(Run(ldb_->SaveLicense(Context::Background(), "L", "P")).ok());
  EXPECT_EQ(Count("save_license"), 1u);
  // Still only the span of GetFeatureUsage: SaveLicense ran after the recorder was removed.
  EXPECT_EQ(provider_->Ended().size(), 1u);
}

}  // namespace
}  // namespace nalu::storage
