// The read connection string: a second database standing in for a hot
// standby holds other pings; the listings read it, the summaries, the token
// count and ingest keep to the primary, and the reader's sessions never write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/pg/license_db.h"
#include "storage/testing/apply_migrations.h"
#include "storage/testing/migrated_pg_fixture.h"
#include "util/run_sync.h"

namespace nalu::pg {
namespace {

using storage::testing::MigratedPgTest;

records::FeatureReport Ping(std::string instance, int64_t minute) {
  records::FeatureReport r;
  r.ClusterID = "c";
  r.AppInstanceID = std::move(instance);
  r.SessionID = "s";
  r.Component = "x";
  r.Time = Time::FromUnix(1700000000 + minute * 60);
  r.Features.value = 0x80000;
  return r;
}

class ReadPoolTest : public MigratedPgTest {};

TEST_F(ReadPoolTest, ListingsComeFromTheReaderAndEverythingElseFromThePrimary) {
  auto standby = storage::testing::TestDatabase::Create();
  ASSERT_TRUE(standby.ok()) << standby.error().message();
  ASSERT_TRUE(storage::testing::ApplyMigrations(**standby, 0, storage::testing::kNewestVersion,
                                                (*standby)->user())
                  .ok());
  auto primary_only = OpenLicenseDB();
  ASSERT_NE(primary_only, nullptr);
  auto standby_db = NewLicenseDB(Context::Background(), (*standby)->uri(), cancels_, 2);
  ASSERT_TRUE(standby_db.ok());
  const Context ctx = Context::Background();
  ASSERT_TRUE(
      RunSync(primary_only->SaveFeatureUsage(ctx, {Ping("on-primary", 0), Ping("on-primary", 1)}))
          .ok());
  ASSERT_TRUE(RunSync((*standby_db)->SaveFeatureUsage(ctx, {Ping("on-standby", 0)})).ok());

  PoolLimits limits;
  limits.max_stream_conns = 3;
  limits.read_conn_string = (*standby)->uri();
  auto both = NewLicenseDB(ctx, db_->uri(), cancels_, 8, std::chrono::nanoseconds(0), limits);
  ASSERT_TRUE(both.ok()) << both.error().message();
  LicenseDB& ldb = **both;
  // Sized like the main pool's stream limit, every connection a stream.
  EXPECT_EQ(ldb.read_pool().max_conns(), 3u);
  EXPECT_EQ(ldb.read_pool().stream_limit(), 3u);

  std::vector<std::string> listed;
  auto st =
      RunSync(ldb.GetFeatureUsage(ctx, "", Time::FromUnix(0), Time::FromUnix(1800000000),
                                  [&](const records::FeatureReport& r) -> asio::awaitable<Status> {
                                    listed.push_back(r.AppInstanceID);
                                    co_return Status();
                                  }));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(listed, std::vector<std::string>{"on-standby"});

  // Ingest and the summary go to the primary.
  ASSERT_TRUE(RunSync(ldb.SaveFeatureUsage(ctx, {Ping("on-primary", 2)})).ok());
  ASSERT_TRUE(RunSync(ldb.UpdateSummary(ctx, {records::Feature{0x80000}}, {10})).ok());
  auto summary = RunSync(ldb.GetUsageSummary(ctx));
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->Used, 10u);  // one session of three pings within one token period
  auto used = RunSync(ldb.CountUsedTokens(ctx, Time(), Time()));
  ASSERT_TRUE(used.ok()) << used.error().message();
  EXPECT_EQ(*used, 10);
  auto none = RunSync(ldb.CountUsedTokens(ctx, Time::FromUnix(1700000000 + 600), Time()));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  // The reader's sessions are read-only.
  auto wrote = RunSync([&]() -> asio::awaitable<Result<QueryResult>> {
    auto lease = co_await ldb.read_pool().Acquire(ctx, Pool::Use::kStream);
    if (!lease.ok()) co_return lease.error();
    co_return co_await (*lease)->Query(ctx, "DELETE FROM nalu.session_features");
  }());
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().sqlstate(), "25006");
}

}  // namespace
}  // namespace nalu::pg
