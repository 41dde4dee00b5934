// The one scriptable backend for tests of the service: each test sets the
// answers it needs, and reads back what the handlers asked for. The
// defaults answer successfully with nothing: no rows, no sessions, an
// empty report, an empty summary, stores that succeed, the zero schema
// version.
//
// Not thread-safe: set the answers before the first call and read the
// records after the calls; the calls themselves come from one thread at a
// time (a test's own loop, or a server with one I/O thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/summary.h"
#include "usage/lila.h"

namespace nalu::usage::testing {

class FakeLila : public Lila {
 public:
  FakeLila() = default;
  // Answers every summary call with `summary` (a summary or an error).
  explicit FakeLila(Result<records::Summary> summary) : summary(std::move(summary)) {}

  // The answers.
  Result<records::Summary> summary = records::Summary{};  // every summary call
  std::vector<records::FeatureReport> feature_rows;
  std::vector<records::LicenseUsageReport> license_rows;
  // After this many feature rows the listing fails with `read_error`
  // (after all of them when there are fewer).
  size_t fail_after = SIZE_MAX;
  std::string read_error = "conn closed";
  Result<std::vector<records::ActiveSessionEntry>> sessions =
      std::vector<records::ActiveSessionEntry>{};
  Result<records::Report> report = records::Report{};
  Status store_result;
  Result<SchemaState> schema = SchemaState{};
  // The schema read behaves as the storage does on a database that never
  // answers: it waits for the context's deadline and fails with it, or,
  // without a deadline, answers after five seconds as if nothing were wrong.
  bool stall_schema = false;

  // What the handlers asked for.
  std::vector<std::vector<records::FeatureReport>> stored;
  bool store_ctx_done = false;  // the store's context was done when it came
  std::string asked_cluster = "<none>";
  Time asked_start, asked_end;
  std::string asked_summary;  // "all", "today" or the interval
  std::optional<std::chrono::steady_clock::duration> schema_deadline_left;

  Status Close() override { return {}; }
  boost::asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>> GetActiveSessions(
      const Context& ctx, Time start, Time end) override;
  boost::asio::awaitable<Status> GetFeatureUsage(const Context& ctx, std::string cluster_id,
                                                 Time start, Time end,
                                                 FeatureReportFn callback) override;
  boost::asio::awaitable<Status> GetLicenseUsage(const Context& ctx, Time start, Time end,
                                                 LicenseUsageFn callback) override;
  boost::asio::awaitable<Result<records::Report>> GetUsageReport(const Context& ctx) override;
  boost::asio::awaitable<Result<records::Summary>> GetUsageSummary(const Context& ctx) override;
  boost::asio::awaitable<Result<records::Summary>> GetUsageSummaryInterval(
      const Context& ctx, records::Interval interval) override;
  boost::asio::awaitable<Result<records::Summary>> GetUsageSummaryToday(
      const Context& ctx) override;
  boost::asio::awaitable<Status> RecordFeatures(
      const Context& ctx, std::vector<records::FeatureReport> reports) override;
  boost::asio::awaitable<Result<SchemaState>> GetSchemaVersion(const Context& ctx) override;
};

// The day summary the page tests draw: counts 5, 0 and 7 on the days
// starting 2023-03-20, 21 and 22 at 00:00 UTC, entitled 1000 tokens from
// 2023-03-01 to 2024-03-01 (UTC), used 12, 3 current users.
records::Summary ThreeDaySummary();

}  // namespace nalu::usage::testing
