#include "usage/usage_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/testing/run_sync.h"
#include "usage/testing/background_threads.h"
#include "util/duration.h"
#include "util/logging.h"
#include "util/testing/log_capture.h"

namespace nalu::usage {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

using nalu::testing::LogCapture;

// Sleeps for `d` on the calling coroutine's executor unless `ctx` is
// cancelled first; returns the context's error then.
asio::awaitable<Status> Sleep(const Context& ctx, Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  auto reg = ctx.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ctx.Err();
}

// A storage whose UpdateSummary runs a script of behaviours and records
// each call; the summary reads answer fixed results. Only what UsageCore
// calls is implemented.
class FakeDB final : public storage::LicenseDB {
 public:
  struct Step {
    Clock::duration takes = 0s;  // how long the call runs (cut short by cancellation)
    bool fail = false;           // answer an error after `takes`
    storage::SummaryUpdate answer = {
        storage::SummaryUpdate::Mode::kIncremental, "", 0, 0, {}, {}, {}};
  };
  struct Call {
    Clock::time_point start, end;
    std::vector<records::Feature> features;
    std::vector<int64_t> costs;
  };

  // Steps for the calls in order; calls beyond the script are instant.
  explicit FakeDB(std::vector<Step> script = {}) : script_(std::move(script)) {}

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits until at least `n` calls have ended.
  bool WaitForCalls(size_t n, Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_ >= n; });
  }
  bool closed() const { return closed_; }

  Result<records::Summary> summary = records::Summary{};
  std::vector<records::FeatureReport> saved;

  asio::awaitable<Result<storage::SummaryUpdate>> UpdateSummary(
      const Context& ctx, std::vector<records::Feature> features,
      std::vector<int64_t> costs) override {
    EXPECT_FALSE(closed_) << "update after Close";
    Step step;
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = calls_.size();
      if (index < script_.size()) step = script_[index];
      EXPECT_EQ(ended_, index) << "two updates at once";
      calls_.push_back({Clock::now(), {}, std::move(features), std::move(costs)});
    }
    Status st = co_await Sleep(ctx, step.takes);
    if (st.ok() && step.fail) st = Error("boom");
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_[index].end = Clock::now();
      ++ended_;
    }
    cv_.notify_all();
    if (!st.ok()) co_return st.error().Wrap("failed to update summary");
    co_return step.answer;
  }

  Status Close() override {
    closed_ = true;
    return {};
  }
  asio::awaitable<Result<records::Summary>> GetUsageSummary(const Context&) override {
    co_return summary;
  }
  asio::awaitable<Result<records::Summary>> GetUsageSummaryInterval(
      const Context&, records::Interval interval) override {
    last_interval = interval;
    co_return summary;
  }
  asio::awaitable<Result<records::Summary>> GetUsageSummaryToday(const Context&) override {
    co_return summary;
  }
  asio::awaitable<Status> SaveFeatureUsage(const Context&,
                                           std::vector<records::FeatureReport> reports) override {
    saved = std::move(reports);
    co_return Status();
  }
  asio::awaitable<Result<std::vector<records::ActiveSessionEntry>>> CountActiveSessions(
      const Context&, Time, Time) override {
    co_return storage::ErrNotImplemented();
  }

  asio::awaitable<Status> CleanupFeatureUsage(const Context&, Time) override { co_return Unused(); }
  asio::awaitable<Status> ExtendGrant(const Context&, int64_t, Time) override {
    co_return Unused();
  }
  asio::awaitable<Status> GetFeatureUsage(const Context&, std::string, Time, Time,
                                          storage::FeatureReportFn) override {
    co_return Unused();
  }
  asio::awaitable<Result<records::Grant>> GetGrant(const Context&, int64_t) override {
    co_return Unused();
  }
  asio::awaitable<Status> GetLicenseUsage(const Context&, Time, Time,
                                          storage::LicenseUsageFn) override {
    co_return Unused();
  }
  asio::awaitable<Result<int64_t>> GetNumberOfGrants(const Context&, std::string,
                                                     std::string) override {
    co_return Unused();
  }
  asio::awaitable<Result<records::Report>> GetUsageReport(const Context&) override {
    co_return Unused();
  }
  asio::awaitable<Status> Ping() override { co_return Unused(); }
  asio::awaitable<Status> SaveCheckIn(const Context&, int64_t, Time,
                                      std::vector<storage::UsageEntry>) override {
    co_return Unused();
  }
  asio::awaitable<Result<int64_t>> SaveGrant(const Context&, std::string, std::string, Time, Time,
                                             std::string, records::ID, std::string) override {
    co_return Unused();
  }
  asio::awaitable<Status> SaveLicense(const Context&, std::string, std::string) override {
    co_return Unused();
  }

  records::Interval last_interval;

 private:
  static Error Unused() {
    ADD_FAILURE() << "UsageCore called a storage operation it does not use";
    return Error("unused");
  }

  const std::vector<Step> script_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  size_t ended_ = 0;
  std::atomic<bool> closed_ = false;
};

// Builds a core over a fake and keeps a pointer to the fake.
struct Fixture {
  testing::BackgroundThreads threads;
  FakeDB* db = nullptr;
  std::shared_ptr<UsageCore> core;

  explicit Fixture(std::chrono::nanoseconds interval, std::vector<FakeDB::Step> script = {},
                   records::Entitlement entitlement = {},
                   std::optional<records::CostTable> costs = std::nullopt) {
    auto fake = std::make_unique<FakeDB>(std::move(script));
    db = fake.get();
    auto c = UsageCore::New(Context::Background(), threads.updater(), std::move(fake), interval,
                            entitlement, std::move(costs));
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) core = *c;
  }
};

// Runs a coroutine whose result has no default value to completion.
template <class T>
T Await(asio::awaitable<T> aw) {
  std::optional<T> out;
  http::testing::RunSync([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }());
  return std::move(*out);
}

TEST(UsageCoreTest, RefusesAnIntervalOfZeroOrLess) {
  struct Case {
    std::chrono::nanoseconds interval;
    const char* text;
  } cases[] = {
      {0s, "received invalid update interval: 0s (must be greater than 0s)"},
      {-1s, "received invalid update interval: -1s (must be greater than 0s)"},
      {-90s, "received invalid update interval: -1m30s (must be greater than 0s)"},
  };
  for (const auto& c : cases) {
    // The fake would fail the test if anything called it after it is gone.
    testing::BackgroundThreads threads;
    auto core = UsageCore::New(Context::Background(), threads.updater(), std::make_unique<FakeDB>(),
                               c.interval);
    ASSERT_FALSE(core.ok());
    EXPECT_EQ(core.error().message(), c.text);
  }
}

TEST(UsageCoreTest, FirstUpdateAtConstructionWithTheDefaultCostTable) {
  Fixture f(1h);
  ASSERT_TRUE(f.db->WaitForCalls(1, 10s));
  auto calls = f.db->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].features, ElementsAre(records::Feature(524288), records::Feature(1048576),
                                             records::Feature(2097152), records::Feature(4194304),
                                             records::Feature(8388608)));
  EXPECT_THAT(calls[0].costs, ElementsAre(10, 15, 20, 25, 35));
  EXPECT_TRUE(f.core->Close().ok());
  EXPECT_TRUE(f.db->closed());
}

TEST(UsageCoreTest, AnExplicitCostTableReplacesTheDefaults) {
  records::CostTable table{{records::Feature(1), records::Feature(6)}, {1, 7}};
  Fixture f(1h, {}, {}, table);
  ASSERT_TRUE(f.db->WaitForCalls(1, 10s));
  EXPECT_EQ(f.core->costs(), table);
  EXPECT_THAT(f.db->calls()[0].features, ElementsAre(records::Feature(1), records::Feature(6)));
  EXPECT_THAT(f.db->calls()[0].costs, ElementsAre(1, 7));

  // An empty explicit table counts as none.
  Fixture empty(1h, {}, {}, records::CostTable{});
  EXPECT_EQ(empty.core->costs(), records::DefaultCostTable());
}

TEST(UsageCoreTest, TicksFollowTheIntervalAndAFailureIsLoggedAndRetried) {
  // Ticks fall due at t0 + k * interval, t0 being the end of the first
  // update. They are never early, whatever the load; a tick later than a
  // whole interval would have been dropped, which the upper bound catches
  // with an interval's worth of room for a slow machine.
  constexpr auto kInterval = 500ms;
  LogCapture logs;
  Fixture f(kInterval, {{0s, false}, {0s, true}, {0s, false}});
  ASSERT_TRUE(f.db->WaitForCalls(4, 30s));
  ASSERT_TRUE(f.core->Close().ok());
  auto calls = f.db->calls();
  ASSERT_GE(calls.size(), 4u);
  const auto t0 = calls[0].end;
  for (int i = 1; i < 4; ++i) {
    EXPECT_GE(calls[i].start - t0, i * kInterval) << "call " << i;
    EXPECT_LT(calls[i].start - t0, (i + 1) * kInterval) << "call " << i;
  }
  std::vector<std::string> errors;
  for (const auto& l : logs.lines()) {
    if (l.find("level=error") != std::string::npos) errors.push_back(l);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0],
              HasSubstr("msg=\"failed to update summary: failed to update summary: boom\""));
  EXPECT_THAT(errors[0], HasSubstr("periodic=true step=update-summary token="));
}

TEST(UsageCoreTest, TheLongestIntervalNeverTicks) {
  // The first update runs; the next tick lies beyond the clock's range, so
  // the updater waits until Close. An overflowing deadline would lie in the
  // past and start the second update at once.
  Fixture f(*ParseDuration("2562047h47m16.854775807s"));
  ASSERT_TRUE(f.db->WaitForCalls(1, 10s));
  EXPECT_FALSE(f.db->WaitForCalls(2, 300ms));
  auto start = Clock::now();
  EXPECT_TRUE(f.core->Close().ok());
  EXPECT_LT(Clock::now() - start, 30s);  // a liveness cap: the tick is out of reach
  EXPECT_EQ(f.db->calls().size(), 1u);
}

TEST(UsageCoreTest, EachUpdateSaysAtDebugLevelWhatItDid) {
  using Mode = storage::SummaryUpdate::Mode;
  const log::Level saved = log::GetLevel();
  log::SetLevel(log::Level::kDebug);
  LogCapture logs;
  Fixture f(
      50ms,
      {{0s, false, {Mode::kFull, "no incremental state", 3, 40, {}, {}, {}}},
       {0s, false, {Mode::kIncremental, "", 2, 5, {}, {}, {}}},
       {0s, false, {Mode::kSkipped, "another summary computation is running", 0, 0, {}, {}, {}}}});
  ASSERT_TRUE(f.db->WaitForCalls(3, 10s));
  ASSERT_TRUE(f.core->Close().ok());
  log::SetLevel(saved);
  std::vector<std::string> lines;
  for (const auto& l : logs.lines()) {
    if (l.find("step=update-summary") != std::string::npos) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 3u);
  const char* want[] = {
      "msg=\"recomputed the whole summary (no incremental state): 3 instances, 40 pings read\"",
      "msg=\"updated summary incrementally: 2 instances, 5 pings read\"",
      "msg=\"skipped summary update: another summary computation is running\"",
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_THAT(lines[i], HasSubstr("level=debug")) << i;
    EXPECT_THAT(lines[i], HasSubstr(want[i])) << i;
  }
}

TEST(UsageCoreTest, AnUpdateOfThreeIntervalsIsFollowedByExactlyOneAtOnce) {
  // The second update (due at t0 + 1 interval) takes 3.2 intervals. Ticks
  // due during it at +2, +3 and +4 intervals: one is held, the others are
  // dropped. The checks are on order, with an interval's room for a slow
  // machine, not on how quickly one call follows another.
  constexpr auto kInterval = 500ms;
  Fixture f(kInterval, {{0s, false}, {1600ms, false}});
  ASSERT_TRUE(f.db->WaitForCalls(4, 30s));
  ASSERT_TRUE(f.core->Close().ok());
  auto calls = f.db->calls();
  ASSERT_GE(calls.size(), 4u);
  const auto t0 = calls[0].end;
  EXPECT_GE(calls[1].start - t0, kInterval);
  EXPECT_GE(calls[1].end - t0, 4 * kInterval);
  // The held tick runs once the slow update has ended, before the next tick
  // of the rhythm is due.
  EXPECT_GE(calls[2].start, calls[1].end);
  EXPECT_LT(calls[2].start - t0, 5 * kInterval);
  // Then the rhythm of the ticker again: the next tick at t0 + 5 intervals,
  // not right after the held one, and not one later.
  EXPECT_GE(calls[3].start - t0, 5 * kInterval);
  EXPECT_LT(calls[3].start - t0, 6 * kInterval);
}

TEST(UsageCoreTest, CloseDuringAnUpdateAbortsItAndEndsPromptly) {
  LogCapture logs;
  Fixture f(1h, {{1h, false}});
  // Wait until the first update is running.
  for (int i = 0; i < 1000 && f.db->calls().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.db->calls().size(), 1u);
  // Close cancels the hour-long update (a liveness cap, not a speed check).
  auto start = Clock::now();
  EXPECT_TRUE(f.core->Close().ok());
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(f.db->closed());
  EXPECT_EQ(f.db->calls().size(), 1u);
  std::vector<std::string> errors;
  for (const auto& l : logs.lines()) {
    if (l.find("level=error") != std::string::npos) errors.push_back(l);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("msg=\"failed to update summary: failed to update summary: "
                                   "context canceled\""));
  // A second Close is harmless.
  EXPECT_TRUE(f.core->Close().ok());
}

TEST(UsageCoreTest, CloseWhileWaitingForATickLogsNothing) {
  LogCapture logs;
  Fixture f(1h);
  ASSERT_TRUE(f.db->WaitForCalls(1, 10s));
  auto start = Clock::now();
  EXPECT_TRUE(f.core->Close().ok());
  EXPECT_LT(Clock::now() - start, 30s);  // the next tick is an hour away
  EXPECT_EQ(f.db->calls().size(), 1u);
  for (const auto& l : logs.lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("level=error")));
}

TEST(UsageCoreTest, SummariesCarryTheEntitlement) {
  const records::Entitlement ent{Time::FromUnix(1700000000), Time::FromUnix(1800000000), 5000};
  Fixture f(1h, {}, ent);
  records::Summary stored;
  stored.Start = Time::FromUnix(1);  // whatever the storage says is replaced
  stored.Entitled = 9;
  stored.Used = 10;
  stored.NumCurrentUsers = 1;
  stored.Instances = {{Time::FromUnix(1690000000), 10}};
  f.db->summary = stored;

  records::Summary want = stored;
  want.Start = ent.Start;
  want.End = ent.End;
  want.Entitled = 5000;
  auto all = Await(f.core->GetUsageSummary(Context::Background()));
  auto week = Await(f.core->GetUsageSummaryInterval(Context::Background(), "week"));
  auto today = Await(f.core->GetUsageSummaryToday(Context::Background()));
  for (auto* r : {&all, &week, &today}) {
    ASSERT_TRUE(r->ok());
    EXPECT_EQ(**r, want);
  }
  EXPECT_EQ(f.db->last_interval, "week");

  // A storage error comes back unchanged.
  f.db->summary = Error("no session data found for today", ErrorKind::kNoRows);
  auto failed = Await(f.core->GetUsageSummaryToday(Context::Background()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error("no session data found for today", ErrorKind::kNoRows));
}

TEST(UsageCoreTest, PassThroughsReachTheStorage) {
  Fixture f(1h);
  records::FeatureReport r;
  r.ClusterID = "c1";
  r.Features = 3;
  ASSERT_TRUE(Await(f.core->RecordFeatures(Context::Background(), {r, r})).ok());
  EXPECT_EQ(f.db->saved.size(), 2u);
  auto sessions = Await(f.core->GetActiveSessions(Context::Background(), Time(), Time()));
  ASSERT_FALSE(sessions.ok());
  EXPECT_EQ(sessions.error().message(), "db: function not implemented");
}

}  // namespace
}  // namespace nalu::usage
