/*
 * Sorts the backend's calls into two groups: the three summary calls share one answer fixed at
 * construction, and the others overridden here fail without looking at their arguments. Nothing is
 * recorded or changed by a call, so repeated calls give equal results.
 */
#include "usage/testing/fixed_summary_lila.h"

namespace nalu::usage::testing {

namespace {
Error NotImplemented() { return Error("not implemented", ErrorKind::kNotImplemented); }
}  // namespace

// Each constructor fills exactly one of the two optionals, so an empty `error_` means `summary_`
// holds a value and may be dereferenced. The result is a copy, which leaves the stored answer
// intact for the next call.
Result<records::Summary> FixedSummaryLila::Answer() const {
  if (error_) return *error_;
  return *summary_;
}

boost::asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>>
FixedSummaryLila::GetActiveSessions(const Context&, Time, Time) {
  co_return NotImplemented();
}

boost::asio::awaitable<Status> FixedSummaryLila::GetFeatureUsage(const Context&, std::string, Time,
                                                                 Time, FeatureReportFn) {
  // Fails before any row, so the callback is never invoked.
  co_return NotImplemented();
}

boost::asio::awaitable<Status> FixedSummaryLila::GetLicenseUsage(const Context&, Time, Time,
                                                                 LicenseUsageFn) {
  co_return NotImplemented();
}

boost::asio::awaitable<Result<records::Report>> FixedSummaryLila::GetUsageReport(const Context&) {
  co_return NotImplemented();
}

boost::asio::awaitable<Result<records::Summary>> FixedSummaryLila::GetUsageSummary(const Context&) {
  co_return Answer();
}

boost::asio::awaitable<Result<records::Summary>> FixedSummaryLila::GetUsageSummaryInterval(
    const Context&, records::Interval) {
  // The interval is ignored: any value gets the same summary, even one a real backend might
  // refuse.
  co_return Answer();
}

boost::asio::awaitable<Result<records::Summary>> FixedSummaryLila::GetUsageSummaryToday(
    const Context&) {
  co_return Answer();
}

boost::asio::awaitable<Status> FixedSummaryLila::RecordFeatures(
    const Context&, std::vector<records::FeatureReport>) {
  co_return NotImplemented();
}

records::Summary ThreeDaySummary() {
  records::Summary s;
  s.Start = Time::FromCivil(2023, 3, 1, 0, 0, 0, 0);
  s.End = Time::FromCivil(2024, 3, 1, 0, 0, 0, 0);
  s.Entitled = 1000;
  s.Used = 12;
  s.NumCurrentUsers = 3;
  s.Instances = {{Time::FromCivil(2023, 3, 20, 0, 0, 0, 0), 5},
                 {Time::FromCivil(2023, 3, 21, 0, 0, 0, 0), 0},
                 {Time::FromCivil(2023, 3, 22, 0, 0, 0, 0), 7}};
  return s;
}

}  // namespace nalu::usage::testing
