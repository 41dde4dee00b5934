// A backend for tests of the web page and its handlers: it answers the
// summary calls with a summary given at construction (or with an error),
// and every other call with "not implemented". Read-only after
// construction; safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "records/summary.h"
#include "usage/lila.h"

namespace nalu::usage::testing {

class FixedSummaryLila : public Lila {
 public:
  // Answers with `summary`; GetUsageSummaryInterval sets no other fields.
  explicit FixedSummaryLila(records::Summary summary) : summary_(std::move(summary)) {}
  // Fails every summary call with `error`.
  explicit FixedSummaryLila(Error error) : error_(std::move(error)) {}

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

 private:
  Result<records::Summary> Answer() const;

  std::optional<records::Summary> summary_;
  std::optional<Error> error_;
};

// The day summary the page tests draw: counts 5, 0 and 7 on the days
// starting 2023-03-20, 21 and 22 at 00:00 UTC, entitled 1000 tokens from
// 2023-03-01 to 2024-03-01 (UTC), used 12, 3 current users.
records::Summary ThreeDaySummary();

}  // namespace nalu::usage::testing
