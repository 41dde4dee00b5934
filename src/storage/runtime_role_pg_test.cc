// The rights of the runtime role on a real PostgreSQL: up to version 12 it
// could rewrite the version table, the computed sessions and the updater's
// notes and state, and put triggers on the updater's tables; from version 13
// on each of these is refused, while every operation of the storage layer
// still works over the runtime role's connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "storage/pg/license_db.h"
#include "storage/testing/apply_migrations.h"
#include "storage/testing/pg_fixture.h"
#include "util/run_sync.h"

namespace nalu::storage {
namespace {

using testing::ApplyMigrations;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RuntimeRoleTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (!Ready()) return;
    // Plain roles for both, so that the rights are the ones granted (the
    // test's superuser could do everything anyway).
    auto admin = db_->CreateLoginRole();
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_ = *admin;
    auto runtime = db_->CreateLoginRole();
    ASSERT_TRUE(runtime.ok()) << runtime.error().message();
    runtime_ = *runtime;
  }

  void Migrate(uint32_t from, uint32_t to, const std::string& runtime) {
    Status s = ApplyMigrations(*db_, from, to, admin_, runtime);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  void Exec(const std::string& sql) {
    Status s = db_->Exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message();
  }

  std::string One(const std::string& sql) {
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    if (!rows.ok() || rows->empty() || (*rows)[0].empty()) return "<none>";
    return (*rows)[0][0].value_or("NULL");
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return RunSync(io_, std::move(task));
  }

  std::string admin_;
  std::string runtime_;
  asio::io_context io_;
};

// Each statement runs as the runtime role inside a transaction that is
// rolled back, so that one that succeeds changes nothing for the next.
TEST_F(RuntimeRoleTest, WritesTheServiceNeverMakesAreRefusedFromVersion13) {
  const struct Case {
    const char* name;
    const char* sql;
  } cases[] = {
      {"mark the schema dirty", "UPDATE nalu.schema_migrations SET dirty = true"},
      {"read the version table", "SELECT * FROM nalu.schema_migrations"},
      {"zero the charged tokens", "UPDATE nalu.summary SET costs = 0"},
      {"drop the updater's notes", "DELETE FROM nalu.summary_changes"},
      {"a trigger on the sessions",
       "CREATE TRIGGER steal AFTER INSERT ON nalu.summary FOR EACH STATEMENT EXECUTE FUNCTION "
       "own.note()"},
      {"a trigger through the note function",
       "CREATE TRIGGER steal AFTER INSERT ON own.t FOR EACH STATEMENT EXECUTE FUNCTION "
       "nalu.summary_note_truncate()"},
      {"forge a note", "INSERT INTO nalu.summary_changes VALUES ('c', 'a', now())"},
      {"forge the updater's state", "UPDATE nalu.summary_state SET summary_top_id = 0"},
      {"forge the state through its helper",
       "SELECT nalu.summary_keep_state('{1}', '{1}', '5 minutes', '5 minutes')"},
      {"rewrite the checkpoints", "DELETE FROM nalu.summary_checkpoints"},
      {"recompute in full", "SELECT nalu.update_summary('{1}', '{1}', '5 minutes', '5 minutes')"},
      {"rewrite a ping", "UPDATE nalu.session_features SET feature_mask = 0"},
      {"empty the pings", "TRUNCATE nalu.session_features"},
      {"delete a grant", "DELETE FROM nalu.grants"},
      {"move a grant to another feature", "UPDATE nalu.grants SET feature_id = 2"},
      {"rename a licence", "UPDATE nalu.license SET product_id = 'x'"},
      {"rewrite the grant totals", "UPDATE nalu.usages_summary SET total_checkouts = 0"},
  };
  // A role that may create schemas of its own (more than the service
  // needs) brings its own trigger function and table.
  Exec("GRANT CREATE ON DATABASE " + db_->name() + " TO " + runtime_);
  Migrate(0, 12, runtime_);
  auto own = db_->ExecAs(runtime_, R"(
      CREATE SCHEMA own;
      CREATE TABLE own.t (x integer);
      CREATE FUNCTION own.note() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NULL; END';)");
  ASSERT_TRUE(own.ok()) << own.error().message();
  Exec(
      "SELECT nalu.update_summary('{1}', '{1}', '5 minutes', '5 minutes');"
      "INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, time, "
      "session_id, component) VALUES ('c', 'a', 1, now(), '', '')");

  auto attempt = [&](const Case& c) {
    return db_->ExecAs(runtime_, std::string("BEGIN; ") + c.sql + "; ROLLBACK;");
  };
  for (const Case& c : cases) {
    auto rows = attempt(c);
    EXPECT_TRUE(rows.ok()) << "version 12, " << c.name << ": " << rows.error().message();
  }

  Migrate(12, 13, runtime_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = attempt(c);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().sqlstate(), "42501") << rows.error().message();
    EXPECT_THAT(rows.error().message(), HasSubstr("permission denied"));
  }
  // Nothing of the above took effect.
  EXPECT_EQ(One("SELECT version || ',' || dirty FROM nalu.schema_migrations"), "13,false");
  EXPECT_EQ(One("SELECT count(*) FROM pg_trigger WHERE tgname = 'steal'"), "0");
}

// Every operation of the storage layer over the runtime role's connection:
// pings, listings, the summary updater (in full, then incrementally after
// new and deleted pings, which the owner-run triggers note), the summary
// reads, licences, grants, check-ins, the grant report and the schema
// version.
TEST_F(RuntimeRoleTest, EveryStorageOperationWorksAsTheRuntimeRole) {
  Migrate(0, testing::kNewestVersion, runtime_);
  auto opened = pg::NewLicenseDB(Context::Background(), db_->UriFor(runtime_), cancels_, 2);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::unique_ptr<pg::LicenseDB> ldb = std::move(*opened);
  const Context ctx = Context::Background();

  ASSERT_TRUE(Run(ldb->Ping()).ok());
  auto version = Run(ldb->GetSchemaVersion(ctx));
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(version->version, testing::kNewestVersion);
  EXPECT_FALSE(version->dirty);

  const Time now = Time::Now();
  const Time earlier = Time::FromUnix(now.ToUnix() - 120);
  std::vector<records::FeatureReport> pings;
  for (int i = 0; i < 3; ++i) {
    pings.push_back({"c1", Time::FromUnix(earlier.ToUnix() + 30 * i), "comp", "a1", "s", 1, ""});
  }
  for (auto form : {pg::BatchForm::kValues, pg::BatchForm::kUnnest}) {
    Status st = Run(ldb->SaveFeatureUsageAs(ctx, form, pings));
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  int listed = 0;
  Status st =
      Run(ldb->GetFeatureUsage(ctx, "c1", Time::FromUnix(0), now,
                               [&](const records::FeatureReport&) -> asio::awaitable<Status> {
                                 ++listed;
                                 co_return Status();
                               }));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(listed, 6);

  auto full = Run(ldb->UpdateSummary(ctx, {1}, {1}));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->mode, SummaryUpdate::Mode::kFull);
  EXPECT_FALSE(full->state_updated_at.has_value());  // no state before the first computation
  // A later ping and the deletion of the first ones, noted by the triggers.
  st = Run(ldb->SaveFeatureUsage(ctx, {{"c1", now, "comp", "a2", "s", 1, ""}}));
  ASSERT_TRUE(st.ok()) << st.error().message();
  st = Run(ldb->CleanupFeatureUsage(ctx, earlier));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_NE(One("SELECT count(*) FROM nalu.summary_changes"), "0");
  auto incremental = Run(ldb->UpdateSummary(ctx, {1}, {1}));
  ASSERT_TRUE(incremental.ok()) << incremental.error().message();
  EXPECT_EQ(incremental->mode, SummaryUpdate::Mode::kIncremental) << incremental->reason;
  EXPECT_EQ(incremental->instances, 2);
  ASSERT_TRUE(incremental->state_updated_at.has_value());
  EXPECT_LE(incremental->state_updated_at->ToUnix(), Time::Now().ToUnix());
  EXPECT_GE(incremental->state_updated_at->ToUnix(), now.ToUnix() - 5);
  // The same sessions as a full computation by the admin role.
  const std::string sessions =
      "SELECT string_agg(app_instance_id || ':' || costs || ':' || duration, ' ' ORDER BY "
      "app_instance_id, start_time) FROM nalu.summary_view";
  const std::string after_incremental = One(sessions);
  Exec("SELECT nalu.update_summary('{1}', '{1}', '5 minutes', '5 minutes')");
  EXPECT_EQ(One(sessions), after_incremental);
  EXPECT_EQ(after_incremental, "a1:1:00:00:30 a2:1:00:00:00");

  auto summary = Run(ldb->GetUsageSummary(ctx));
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->Used, 2u);
  for (const char* interval : {"day", "week", "month"}) {
    auto s = Run(ldb->GetUsageSummaryInterval(ctx, interval));
    ASSERT_TRUE(s.ok()) << interval << ": " << s.error().message();
    EXPECT_EQ(s->Used, 2u) << interval;
  }
  auto today = Run(ldb->GetUsageSummaryToday(ctx));
  EXPECT_TRUE(today.ok() || today.error().message() == "no session data found for today")
      << today.error().message();

  // Licences, grants and their uses.
  auto resource = records::IDFromHexString("0123456789abcdef0123456789abcdef01234567");
  ASSERT_TRUE(resource.ok());
  ASSERT_TRUE(Run(ldb->SaveLicense(ctx, "L1", "P1")).ok());
  auto grant = Run(ldb->SaveGrant(ctx, "render", "L1", earlier, Time::FromUnix(now.ToUnix() + 600),
                                  "svc", *resource, "c1"));
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  auto again = Run(ldb->SaveGrant(ctx, "render", "L1", earlier, Time::FromUnix(now.ToUnix() + 600),
                                  "svc", *resource, "c1"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto got = Run(ldb->GetGrant(ctx, *grant));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ProductID, "P1");
  ASSERT_TRUE(Run(ldb->ExtendGrant(ctx, *grant, Time::FromUnix(now.ToUnix() + 1200))).ok());
  EXPECT_EQ(*Run(ldb->GetNumberOfGrants(ctx, "render", "L1")), 2);
  st = Run(ldb->SaveCheckIn(ctx, *again, Time::FromUnix(now.ToUnix() - 1),
                            {{earlier, now, *resource, "image/png", R"({"px": 4})"}}));
  ASSERT_TRUE(st.ok()) << st.error().message();
  int uses = 0;
  st = Run(ldb->GetLicenseUsage(ctx, Time::FromUnix(0), now,
                                [&](const records::LicenseUsageReport&) -> asio::awaitable<Status> {
                                  ++uses;
                                  co_return Status();
                                }));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(uses, 1);
  auto updated = Run(ldb->UpdateSummary(ctx, {1}, {1}));
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  auto report = Run(ldb->GetUsageReport(ctx));
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(*report, (records::Report{1, {{"render", 2, 1, 1}}}));
  EXPECT_TRUE(ldb->Close().ok());
}

// A runtime role that is the admin role itself (one role configured twice)
// keeps the owner's rights: version 13 revokes nothing from it.
TEST_F(RuntimeRoleTest, ARuntimeRoleThatIsTheAdminRoleKeepsEverything) {
  Migrate(0, testing::kNewestVersion, admin_);
  auto rows = db_->ExecAs(admin_, R"(
      BEGIN;
      UPDATE nalu.summary SET costs = 0;
      DELETE FROM nalu.summary_changes;
      SELECT nalu.update_summary('{1}', '{1}', '5 minutes', '5 minutes');
      SELECT r_version FROM nalu.schema_version();
      ROLLBACK;)");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
}

}  // namespace
}  // namespace nalu::storage
