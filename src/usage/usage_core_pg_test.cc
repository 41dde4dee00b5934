// Two service backends (UsageCore) on one PostgreSQL database, each with
// its own summary updater ticking every 20 ms, while pings arrive through
// both (the database lets one updater compute at a time; the other skips
// that tick, see storage/incremental_summary_pg_test.cc). Afterwards the
// sessions and the summary answers are those of the full computation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/pg/license_db.h"
#include "storage/testing/migrated_pg_fixture.h"
#include "usage/testing/background_threads.h"
#include "usage/usage_core.h"
#include "util/logging.h"
#include "util/run_sync.h"
#include "util/testing/log_capture.h"

namespace nalu::usage {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class TwoServicesTest : public storage::testing::MigratedPgTest {
 protected:
  std::unique_ptr<storage::LicenseDB> Storage() { return OpenLicenseDB("", 2); }

  usage::testing::BackgroundThreads threads_;
};

// What the summary endpoints read, as text.
std::vector<std::string> Answers(storage::LicenseDB& db) {
  std::vector<std::string> out;
  auto all = RunSync(db.GetUsageSummary(Context::Background()));
  out.push_back(all.ok() ? std::to_string(all->Used) + " " + std::to_string(all->NumCurrentUsers)
                         : all.error().message());
  for (const char* interval : {"day", "week", "month"}) {
    auto s = RunSync(db.GetUsageSummaryInterval(Context::Background(), interval));
    std::string text = interval;
    if (!s.ok()) {
      text += " " + s.error().message();
    } else {
      for (const auto& b : s->Instances) {
        text += " " + std::to_string(b.Date.ToUnix()) + "=" + std::to_string(b.Count);
      }
    }
    out.push_back(text);
  }
  return out;
}

TEST_F(TwoServicesTest, UpdatersTakeTurnsAndAgreeWithTheFullComputation) {
  const log::Level saved = log::GetLevel();
  log::SetLevel(log::Level::kDebug);
  nalu::testing::LogCapture logs;
  auto a = UsageCore::New(Context::Background(), threads_.updater(), Storage(), 20ms);
  auto b = UsageCore::New(Context::Background(), threads_.updater(), Storage(), 20ms);
  ASSERT_TRUE(a.ok() && b.ok());

  // Pings of 30 instances two days ago, in order and late, through both.
  const int64_t base = Time::Now().ToUnix() - 2 * 86400;
  std::mt19937 rng(std::random_device{}());
  std::atomic<bool> failed = false;
  auto send = [&](UsageCore& core, int first_instance, uint32_t seed) {
    std::mt19937 r(seed);
    for (int batch = 0; batch < 60; ++batch) {
      std::vector<records::FeatureReport> reports;
      for (int i = 0; i < 5; ++i) {
        records::FeatureReport p;
        p.ClusterID = "c1";
        p.AppInstanceID = "i" + std::to_string(first_instance + r() % 15);
        p.Features = records::Feature(int64_t{1} << (19 + r() % 5));
        p.Time = Time::FromUnix(base + batch * 60 - (r() % 4 == 0 ? r() % 3600 : 0));
        reports.push_back(p);
      }
      if (!RunSync((core.RecordFeatures(Context::Background(), std::move(reports)))).ok()) {
        failed = true;
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  std::thread ta(send, std::ref(**a), 0, rng());
  std::thread tb(send, std::ref(**b), 15, rng());
  ta.join();
  tb.join();
  EXPECT_FALSE(failed);
  // At least one incremental update has run (a minute at most); Close may
  // cut a running update short (and log that), so look before it.
  auto incremental_seen = [&] {
    for (const auto& l : logs.lines()) {
      if (l.find("updated summary incrementally") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 12000 && !incremental_seen(); ++i) std::this_thread::sleep_for(5ms);
  const std::vector<std::string> lines = logs.lines();
  ASSERT_TRUE((*a)->Close().ok());
  ASSERT_TRUE((*b)->Close().ok());
  log::SetLevel(saved);

  int incremental = 0;
  for (const auto& l : lines) {
    EXPECT_THAT(l, Not(HasSubstr("level=error")));
    if (l.find("updated summary incrementally") != std::string::npos) ++incremental;
  }
  EXPECT_GT(incremental, 0);

  // One more update after the last ping, then the same answers as after a
  // full computation, and the same sessions.
  auto db = Storage();
  auto last = RunSync(db->UpdateSummary(Context::Background(), records::DefaultCostTable().Features,
                                        records::DefaultCostTable().Costs));
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->mode, storage::SummaryUpdate::Mode::kIncremental) << last->reason;
  const char* sessions =
      "SELECT cluster_id, app_instance_id, features, costs, start_time, duration "
      "FROM nalu.summary_view ORDER BY 1, 2, 5";
  auto incremental_rows = db_->Query(sessions);
  ASSERT_TRUE(incremental_rows.ok());
  EXPECT_FALSE(incremental_rows->empty());
  auto incremental_answers = Answers(*db);
  ASSERT_TRUE(db_->Exec("SELECT nalu.update_summary('{524288,1048576,2097152,4194304,8388608}', "
                        "'{10,15,20,25,35}', '5 minutes', '5 minutes')")
                  .ok());
  EXPECT_EQ(*db_->Query(sessions), *incremental_rows);
  EXPECT_EQ(Answers(*db), incremental_answers);
  EXPECT_TRUE(db->Close().ok());
}

// Two instances with different cost tables take turns recomputing the whole
// summary. Each says so once per other table, and the metric counts every
// such recomputation.
TEST_F(TwoServicesTest, DifferentCostTablesAreReportedOncePerChange) {
  nalu::testing::LogCapture logs;
  const double conflicts_before = CostTableConflicts().Value();
  auto db = Storage();
  ASSERT_TRUE(RunSync(db->SaveFeatureUsage(
                          Context::Background(),
                          {records::FeatureReport{"c1", Time::Now(), "comp", "i1", "s", 1, ""}}))
                  .ok());
  auto a = UsageCore::New(Context::Background(), threads_.updater(), Storage(), 20ms, {},
                          records::CostTable{{records::Feature(1)}, {5}});
  auto b = UsageCore::New(Context::Background(), threads_.updater(), Storage(), 20ms, {},
                          records::CostTable{{records::Feature(1), records::Feature(2)}, {7, 9}});
  ASSERT_TRUE(a.ok() && b.ok());
  // Each has replaced the other's summary a few times.
  for (int i = 0; i < 3000 && CostTableConflicts().Value() < conflicts_before + 6; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE((*a)->Close().ok());
  ASSERT_TRUE((*b)->Close().ok());
  EXPECT_GE(CostTableConflicts().Value(), conflicts_before + 6);
  int from_a = 0, from_b = 0;
  for (const auto& l : logs.lines()) {
    if (l.find("level=warning") == std::string::npos) continue;
    // While one instance recomputes everything, the other may skip enough
    // of its 20 ms ticks to say so: that warning is not the one counted.
    if (l.find("msg=\"summary updates skipped for ") != std::string::npos) continue;
    if (l.find("computed with the cost table 1=7,2=9, this instance's is 1=5:") !=
        std::string::npos) {
      ++from_a;
    } else if (l.find("computed with the cost table 1=5, this instance's is 1=7,2=9:") !=
               std::string::npos) {
      ++from_b;
    } else {
      ADD_FAILURE() << l;
    }
  }
  EXPECT_EQ(from_a, 1);
  EXPECT_EQ(from_b, 1);
  EXPECT_TRUE(db->Close().ok());
}

// The freshness of the summary: the gauge after updates, and the warning
// while another session holds the summary lock.
class SummaryFreshnessTest : public TwoServicesTest {
 protected:
  void SetUp() override {
    TwoServicesTest::SetUp();
    SummaryLastUpdate().Set(0);  // shared by the backends of this process
  }

  // Waits (a minute at most) until `done` holds; false if it never did.
  template <class Pred>
  static bool WaitFor(Pred done) {
    for (int i = 0; i < 12000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  static int Count(const std::vector<std::string>& lines, std::string_view needle) {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }

  static double Seconds(const Time& t) {
    return static_cast<double>(t.ToUnix()) + static_cast<double>(t.Nanosecond()) / 1e9;
  }
};

TEST_F(SummaryFreshnessTest, TheGaugeMovesWithEveryUpdate) {
  const double before = Seconds(Time::Now());
  auto core = UsageCore::New(Context::Background(), threads_.updater(), Storage(), 20ms);
  ASSERT_TRUE(core.ok());
  ASSERT_TRUE(WaitFor([&] { return SummaryLastUpdate().Value() >= before; }));
  const double first = SummaryLastUpdate().Value();
  EXPECT_LE(first, Seconds(Time::Now()));
  const double later = Seconds(Time::Now());
  ASSERT_TRUE(RunSync((*core)->RecordFeatures(
                          Context::Background(),
                          {records::FeatureReport{"c1", Time::Now(), "comp", "i1", "s", 1, ""}}))
                  .ok());
  EXPECT_TRUE(WaitFor([&] { return SummaryLastUpdate().Value() >= later; }));
  ASSERT_TRUE((*core)->Close().ok());
}

// Another session holds the summary lock: every update is skipped. After
// three intervals one warning names the lock and the time of the last
// computation that the database records (made before the lock was taken);
// it is not repeated while the lock stays; the first update after its
// release logs that updates resumed.
TEST_F(SummaryFreshnessTest, SkippedUpdatesWarnOnceAndRecover) {
  const log::Level saved = log::GetLevel();
  log::SetLevel(log::Level::kDebug);
  nalu::testing::LogCapture logs;
  const Time computed = Time::Now();
  ASSERT_TRUE(db_->Exec("SELECT nalu.update_summary('{1}', '{1}', '5 minutes', '5 minutes')").ok());
  const Time computed_by = Time::Now();
  // The key of the summary computations' transaction lock; a session lock
  // of this connection holds it until unlocked.
  ASSERT_TRUE(db_->Exec("SELECT pg_advisory_lock(31069365893035373)").ok());

  auto core = UsageCore::New(Context::Background(), threads_.updater(), Storage(), 20ms);
  ASSERT_TRUE(core.ok());
  const char* kWarning = "level=warning msg=\"summary updates skipped for ";
  ASSERT_TRUE(WaitFor([&] { return Count(logs.lines(), kWarning) > 0; }));
  // The database's time of the last computation, read at the first update.
  EXPECT_GE(SummaryLastUpdate().Value(), Seconds(computed) - 1e-6);
  EXPECT_LE(SummaryLastUpdate().Value(), Seconds(computed_by));
  // Many more skipped updates, no second warning.
  const int skipped = Count(logs.lines(), "skipped summary update: ");
  ASSERT_TRUE(
      WaitFor([&] { return Count(logs.lines(), "skipped summary update: ") >= skipped + 10; }));
  EXPECT_EQ(Count(logs.lines(), kWarning), 1);
  EXPECT_EQ(Count(logs.lines(), "summary updates resumed"), 0);

  ASSERT_TRUE(db_->Exec("SELECT pg_advisory_unlock(31069365893035373)").ok());
  ASSERT_TRUE(WaitFor([&] { return Count(logs.lines(), "summary updates resumed after ") > 0; }));
  // The update that went through started while the lock was held or after.
  EXPECT_GT(SummaryLastUpdate().Value(), Seconds(computed_by));
  ASSERT_TRUE((*core)->Close().ok());
  log::SetLevel(saved);

  const std::vector<std::string> lines = logs.lines();
  EXPECT_EQ(Count(lines, kWarning), 1);
  EXPECT_EQ(Count(lines, "level=info msg=\"summary updates resumed after "), 1);
  for (const auto& l : lines) {
    if (l.find(kWarning) == std::string::npos) continue;
    EXPECT_THAT(
        l, HasSubstr("(3 intervals): another session holds the summary lock (another "
                     "summary computation is running); the summary was last brought up "
                     "to date at " +
                     Time::FromUnix(computed_by.ToUnix()).Local().FormatRFC3339().substr(0, 10)));
  }
}

}  // namespace
}  // namespace nalu::usage
