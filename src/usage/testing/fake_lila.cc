/*
 * Each call answers at once from the matching public field, and most first note their arguments,
 * so a test can inspect a request even when the scripted answer is an error. The listings hand
 * rows to the callback one at a time and stop at its first failure. Later calls overwrite the
 * asked_ fields, while `stored` grows by one batch per call.
 */
#include "usage/testing/fake_lila.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nalu::usage::testing {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>> FakeLila::GetActiveSessions(
    const Context&, Time start, Time end) {
  asked_start = start;
  asked_end = end;
  co_return sessions;
}

asio::awaitable<Status> FakeLila::GetFeatureUsage(const Context&, std::string cluster_id,
                                                  Time start, Time end, FeatureReportFn callback) {
  asked_cluster = cluster_id;
  asked_start = start;
  asked_end = end;
  for (size_t i = 0; i < feature_rows.size(); ++i) {
    // Checked before the row is delivered: with fail_after = 2 and three rows, rows 0 and 1 reach
    // the callback and the third turn fails.
    if (i == fail_after) co_return Error(read_error);
    if (Status st = co_await callback(feature_rows[i]); !st.ok()) co_return st;
  }
  // Reached when the limit is not below the row count: fail_after = 5 with two rows delivers both,
  // then fails.
  if (fail_after != SIZE_MAX) co_return Error(read_error);
  co_return Status{};
}

asio::awaitable<Status> FakeLila::GetLicenseUsage(const Context&, Time start, Time end,
                                                  LicenseUsageFn callback) {
  asked_start = start;
  asked_end = end;
  for (const auto& r : license_rows) {
    if (Status st = co_await callback(r); !st.ok()) co_return st;
  }
  co_return Status{};
}

asio::awaitable<Result<records::Report>> FakeLila::GetUsageReport(const Context&) {
  co_return report;
}

asio::awaitable<Result<records::Summary>> FakeLila::GetUsageSummary(const Context&) {
  asked_summary = "all";
  co_return summary;
}

asio::awaitable<Result<records::Summary>> FakeLila::GetUsageSummaryInterval(
    const Context&, records::Interval interval) {
  asked_summary = interval;
  co_return summary;
}

asio::awaitable<Result<records::Summary>> FakeLila::GetUsageSummaryToday(const Context&) {
  asked_summary = "today";
  co_return summary;
}

asio::awaitable<Status> FakeLila::RecordFeatures(const Context& ctx,
                                                 std::vector<records::FeatureReport> reports) {
  store_ctx_done = ctx.Done();
  // The batch is kept even when store_result is an error, so a test can see what a failed store
  // was given.
  stored.push_back(std::move(reports));
  co_return store_result;
}

asio::awaitable<Result<SchemaState>> FakeLila::GetSchemaVersion(const Context& ctx) {
  // Without a deadline the field keeps its earlier value, empty if no call has set it.
  if (auto d = ctx.deadline()) schema_deadline_left = *d - Context::Clock::now();
  if (stall_schema) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_at(ctx.deadline().value_or(Context::Clock::now() + std::chrono::seconds(5)));
    co_await t.async_wait(asio::use_awaitable);
    // The context is consulted after the wait, so the deadline's error carries the same prefix a
    // failed read would.
    if (ctx.Done()) co_return ctx.Err().error().Wrap("failed to read schema version");
  }
  co_return schema;
}

records::Summary ThreeDaySummary() {
  records::Summary s;
  s.Start = Time::FromCivil(2023, 3, 1, 0, 0, 0, 0);
  s.End = Time::FromCivil(2024, 3, 1, 0, 0, 0, 0);
  s.Entitled = 1000;
  // Matches the sum of the daily counts below: 5 + 0 + 7.
  s.Used = 12;
  s.NumCurrentUsers = 3;
  s.Instances = {{Time::FromCivil(2023, 3, 20, 0, 0, 0, 0), 5},
                 {Time::FromCivil(2023, 3, 21, 0, 0, 0, 0), 0},
                 {Time::FromCivil(2023, 3, 22, 0, 0, 0, 0), 7}};
  return s;
}

}  // namespace nalu::usage::testing
