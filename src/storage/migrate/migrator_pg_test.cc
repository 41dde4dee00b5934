/*
 * Runs the migrator against a real PostgreSQL database and checks the version table, the log lines
 * and the exact error texts. The fixture's own session, db_, prepares and inspects the database,
 * while each migrator opens its own connections to it. The tests cover new, legacy, dirty and
 * too-new databases, failing and unrenderable steps, refused names, and the runtime role's grants.
 * The concurrency tests hold two starting migrators behind a catalog lock and release them
 * together.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>
#include <thread>

#include "storage/migrate/license_migrator.h"
#include "storage/testing/pg_fixture.h"
#include "util/logging.h"
#include "util/testing/log_capture.h"

namespace nalu::migrate {
namespace {

using storage::testing::TestDatabase;

using nalu::testing::LogCapture;

// Each test gets its migrators and settings here. The admin role defaults to the user of the
// test's own session, so that session can read and change what the migrator creates.
class MigratorTest : public storage::testing::PgTest {
 protected:
  // A null `files` selects the built-in tree; otherwise the tree must outlive the migrator, as
  // BaseMigrator requires.
  Result<std::unique_ptr<LicenseMigrator>> NewMigrator(const EmbeddedFS* files = nullptr,
                                                       std::string runtime_user = "") {
    if (files)
      return LicenseMigrator::New(Context::Background(), *files, Config(db_->user(), runtime_user));
    return LicenseMigrator::New(Context::Background(), Config(db_->user(), runtime_user));
  }

  // The settings of a migrator on the test database with these roles.
  DBConfig Config(std::string admin, std::string runtime = "") {
    return {.Enabled = false,
            .AdminConnectionString = db_->uri(),
            .RuntimeConnectionString = "",
            .AdminUser = std::move(admin),
            .RuntimeUser = std::move(runtime)};
  }

  // The version table's rows as "v,dirty" texts.
  std::vector<std::string> VersionRows() {
    // Both columns are joined on the server, so a clean version 15 reads "15,false". An empty list
    // means that the table exists without a row; a missing table fails the expectation instead.
    auto rows =
        db_->Query("SELECT version::text || ',' || dirty::text FROM nalu.schema_migrations");
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (auto& r : *rows) out.push_back(*r[0]);
    }
    return out;
  }
};

// A small tree of migration files for the engine's own rules.
EmbeddedFS SmallTree(std::string_view second) {
  // File 0 is not run in these tests, because a database without the legacy table gets version 0
  // recorded up front. It must still exist: the runner opens the file of the recorded version
  // before it applies anything.
  static const std::string_view kZero = "-- comments only\n";
  static const std::string_view kOne =
      "BEGIN;\nCREATE TABLE nalu.steps (v int);\nALTER TABLE nalu.steps OWNER TO {{ .AdminUser "
      "}};\n"
      "INSERT INTO nalu.steps VALUES (1);\nCOMMIT;\n";
  // Its insert shows whether the engine went on after file 2: a 3 in nalu.steps would mean that it
  // did.
  static const std::string_view kThree = "BEGIN;\nINSERT INTO nalu.steps VALUES (3);\nCOMMIT;\n";
  return EmbeddedFS({{"files/0_init.up.sql", kZero},
                     {"files/1_one.up.sql", kOne},
                     {"files/2_two.up.sql", second},
                     {"files/3_three.up.sql", kThree}});
}

// Extracts the version texts in log order and checks step and level on the way. The prefix
// "migrating to version " has 21 characters, so "migrating to version 12..." gives "12"; lines
// without it are ignored.
std::vector<std::string> MigratingLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("migrating to version") == std::string::npos) continue;
    EXPECT_NE(l.find("step=migrate-license"), std::string::npos) << l;
    EXPECT_NE(l.find("level=info"), std::string::npos) << l;
    auto b = l.find("migrating to version ");
    out.push_back(l.substr(b + 21, l.find("...", b) - b - 21));
  }
  return out;
}

TEST_F(MigratorTest, NewDatabaseRunsEveryStepOnceAndThenNothing) {
  LogCapture logs;
  auto m = NewMigrator();
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_TRUE((*m)->Migrate().ok());
  // The list starts at 1, not 0: version 0 is recorded for a new database, not run.
  EXPECT_EQ(MigratingLines(logs.lines()),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
                                      "13", "14", "15"}));
  EXPECT_EQ(VersionRows(), std::vector<std::string>{"15,false"});
  auto latest = (*m)->HasLatestVersion();
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  EXPECT_TRUE(*latest);
  ASSERT_TRUE((*m)->Close().ok());
  // The second Close must succeed as well, since closing is idempotent.
  ASSERT_TRUE((*m)->Close().ok());

  // A second start migrates nothing and logs nothing.
  auto again = NewMigrator();
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Counts all captured lines, not just the migrating ones, so a log line of another kind in the
  // second run fails the test too.
  size_t before = logs.lines().size();
  ASSERT_TRUE((*again)->Migrate().ok());
  EXPECT_EQ(logs.lines().size(), before);
  EXPECT_EQ(VersionRows(), std::vector<std::string>{"15,false"});
}

TEST_F(MigratorTest, LegacyDatabaseIsForcedToOneAndUpgraded) {
  {
    // Builds the legacy state with the engine itself: version 0 is recorded, then MigrateTo(1)
    // runs file 1 alone, which leaves nalu.session_features behind. The block ends this migrator
    // before the version row is deleted.
    auto m = NewMigrator();
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE((*m)->base().InitializeVersioning("nalu", "session_features").ok());
    ASSERT_TRUE((*m)->base().MigrateTo(1).ok());
  }
  ASSERT_TRUE(db_->Exec("DELETE FROM nalu.schema_migrations").ok());  // made before versioning
  LogCapture logs;
  auto m = NewMigrator();
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto st = (*m)->Migrate();
  ASSERT_TRUE(st.ok()) << st.error().message();
  // With the legacy table present and no row, version 1 is recorded without running file 1. The
  // first file applied is therefore 2.
  EXPECT_EQ(MigratingLines(logs.lines()),
            (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
                                      "13", "14", "15"}));
  EXPECT_EQ(VersionRows(), std::vector<std::string>{"15,false"});
}

TEST_F(MigratorTest, RecordedVersionsDecideWhatRuns) {
  auto m = NewMigrator();
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto& base = (*m)->base();

  // Migrations off on an empty database: the table exists, no version.
  EXPECT_EQ(VersionRows(), std::vector<std::string>{});
  // Without a recorded version the answer is an error, not false. The added prefix keeps the
  // error's kind, so IsNoVersion still recognises it.
  auto latest = (*m)->HasLatestVersion();
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().message(), "failed to retrieve database version: no migration");
  EXPECT_TRUE(IsNoVersion(latest.error()));

  // Records 0, so the next call runs files 1 to 7. With no row at all the runner would start below
  // 0 and run file 0 as well.
  ASSERT_TRUE(base.InitializeVersioning("nalu", "session_features").ok());
  ASSERT_TRUE(base.MigrateTo(7).ok());
  EXPECT_EQ(VersionRows(), std::vector<std::string>{"7,false"});
  latest = (*m)->HasLatestVersion();
  ASSERT_TRUE(latest.ok());
  EXPECT_FALSE(*latest);
  EXPECT_EQ(base.GetRemainingUpVersions(7), (std::vector<uint32_t>{8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_TRUE(base.GetRemainingUpVersions(15).empty());

  // The runner's own rules.
  for (uint32_t passed : {7u, 3u}) {
    // 7 equals the recorded version and 3 lies below it. Both files exist, so the runner's check
    // for a missing target passes and the version comparison gives the answer.
    auto st = base.MigrateTo(passed);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no change");
    EXPECT_TRUE(IsNoChange(st.error()));
    EXPECT_FALSE(IsNoVersion(st.error()));
  }
  EXPECT_EQ(VersionRows(), std::vector<std::string>{"7,false"});
  // The newest file is 15. A target without a file is an error of its own, which callers must be
  // able to tell from "no change" and "no migration".
  auto missing = base.MigrateTo(16);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no migration found for version 16: file does not exist");
  EXPECT_FALSE(IsNoChange(missing.error()));
  EXPECT_FALSE(IsNoVersion(missing.error()));

  // A version above the highest file (a newer release): nothing to do.
  ASSERT_TRUE(base.Force(17).ok());
  LogCapture logs;
  // Migrate succeeds although there is no file 17. Calling MigrateTo here would fail, because the
  // runner first opens the file of the recorded version.
  ASSERT_TRUE((*m)->Migrate().ok());
  EXPECT_TRUE(MigratingLines(logs.lines()).empty());
  latest = (*m)->HasLatestVersion();
  ASSERT_TRUE(latest.ok());
  EXPECT_TRUE(*latest);

  // Dirty: both questions refuse, and so does the runner.
  ASSERT_TRUE(db_->Exec("UPDATE nalu.schema_migrations SET version = 4, dirty = true").ok());
  auto st = (*m)->Migrate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "discovered dirty state of the database, no migration possible");
  latest = (*m)->HasLatestVersion();
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().message(), "database is in a dirty state");
  // Version 5 is above 4 and has a file, so only the dirty flag can stop this call; the runner
  // tests the flag before it looks at files.
  st = base.MigrateTo(5);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Dirty database version 4. Fix and force version.");
}

TEST_F(MigratorTest, FailingStepStaysDirtyAndStopsTheRest) {
  // The first insert is valid and the second names a missing table, so the file fails after it has
  // already changed something inside its own transaction.
  EmbeddedFS tree = SmallTree(
      "BEGIN;\nINSERT INTO nalu.steps VALUES (2);\nINSERT INTO nalu.nope VALUES (1);\nCOMMIT;\n");
  auto m = NewMigrator(&tree);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto st = (*m)->Migrate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to migrate to version 2: migration failed in line 3: BEGIN;\nINSERT INTO "
            "nalu.steps VALUES "
            "(2);\nINSERT INTO nalu.nope VALUES (1);\nCOMMIT;\n (details: ERROR: relation "
            "\"nalu.nope\" does not "
            "exist (SQLSTATE 42P01))");
  EXPECT_EQ(st.error().sqlstate(), "42P01");
  // The runner commits (2, true) in a transaction of its own before it runs the file, so rolling
  // the file back doesn't remove the mark.
  EXPECT_EQ(VersionRows(), std::vector<std::string>{"2,true"});
  auto steps = db_->Query("SELECT v FROM nalu.steps ORDER BY v");
  ASSERT_TRUE(steps.ok());
  ASSERT_EQ(steps->size(), 1u);  // the failed file's own insert was rolled back; 3 never ran
  EXPECT_EQ(*(*steps)[0][0], "1");
  (void)(*m)->Close();

  // A new migrator doesn't clear the mark: the recorded version is kept, and migration stays
  // refused until someone forces a version.
  auto next = NewMigrator(&tree);
  ASSERT_TRUE(next.ok());
  st = (*next)->Migrate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "discovered dirty state of the database, no migration possible");
}

TEST_F(MigratorTest, RenderingErrorsReachTheStep) {
  EmbeddedFS tree =
      SmallTree("{{ if .RuntimeUser }}\nGRANT ALL ON SCHEMA nalu TO {{ .RuntimeUser }};\n");
  auto m = NewMigrator(&tree);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto st = (*m)->Migrate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to migrate to version 2: no migration found for version 2: failed to parse "
            "underlying file: "
            "template: 2_two.up.sql:3: unexpected EOF");
  // The runner renders a file before it writes the dirty mark, so a template error leaves the last
  // applied version recorded and clean. Once the file is mended, no forcing is needed.
  EXPECT_EQ(VersionRows(), std::vector<std::string>{"1,false"});
}

TEST_F(MigratorTest, CreationRefusesBadFileNamesAndRoleNames) {
  static const std::string_view kSql = "SELECT 1;";
  // `want` is the complete message, including the prefix that LicenseMigrator::New adds, so a
  // change of wording at any level shows up here.
  struct Case {
    const char* name;
    std::vector<EmbeddedFile> files;
    std::string admin;
    std::string runtime;
    std::string want;
  };
  const std::string admin = db_->user();
  // Most cases break one rule about file or role names. The duplicate is found later, when the
  // runner takes over its files, and by then the schema and the version table exist. 4294967296 is
  // 2^32, one more than a version can hold.
  const Case cases[] = {
      {"down file",
       {{"files/0_a.up.sql", kSql}, {"files/11_x.down.sql", kSql}},
       admin,
       "",
       "failed to create base migrator: found malformed sql migration file name: 11_x.down.sql"},
      {"readme",
       {{"files/0_a.up.sql", kSql}, {"files/readme", kSql}},
       admin,
       "",
       "failed to create base migrator: found malformed sql migration file name: readme"},
      {"digits last",
       {{"files/x_11.up.sql", kSql}},
       admin,
       "",
       "failed to create base migrator: found malformed sql migration file name: x_11.up.sql"},
      {"too large",
       {{"files/4294967296_x.up.sql", kSql}},
       admin,
       "",
       "failed to create base migrator: failed to extract version from sql migration file "
       "4294967296_x.up.sql: "
       "parsing \"4294967296\": value out of range"},
      {"no files dir",
       {{"other/0_a.up.sql", kSql}},
       admin,
       "",
       "failed to create base migrator: failed to read source dir files: open files: file does not "
       "exist"},
      {"bad admin role",
       {{"files/0_a.up.sql", kSql}},
       "Admin",
       "",
       "failed to create base migrator: invalid admin user name \"Admin\": only plain SQL "
       "identifiers "
       "([a-z_][a-z0-9_]*) are accepted"},
      {"bad runtime role",
       {{"files/0_a.up.sql", kSql}},
       admin,
       "r; DROP SCHEMA x",
       "failed to create base migrator: invalid runtime user name \"r; DROP SCHEMA x\": only plain "
       "SQL "
       "identifiers ([a-z_][a-z0-9_]*) are accepted"},
      {"public runtime role",
       {{"files/0_a.up.sql", kSql}},
       admin,
       "public",
       "failed to create base migrator: invalid runtime user name \"public\": reserved role names "
       "(public, none, "
       "current_role, current_user, session_user, pg_*) are not accepted"},
      {"current_user admin",
       {{"files/0_a.up.sql", kSql}},
       "current_user",
       "",
       "failed to create base migrator: invalid admin user name \"current_user\": reserved role "
       "names (public, "
       "none, current_role, current_user, session_user, pg_*) are not accepted"},
      {"pg_ runtime role",
       {{"files/0_a.up.sql", kSql}},
       admin,
       "pg_write_all_data",
       "failed to create base migrator: invalid runtime user name \"pg_write_all_data\": reserved "
       "role names "
       "(public, none, current_role, current_user, session_user, pg_*) are not accepted"},
      {"duplicate version",
       {{"files/4_a.up.sql", kSql}, {"files/4_b.up.sql", kSql}},
       admin,
       "",
       "failed to create base migrator: failed to create source instance: duplicate migration "
       "file: 4_b.up.sql"},
      {"no admin role",
       {{"files/0_a.up.sql", kSql}},
       "",
       "",
       "failed to create base migrator: failed to ensure that schema exists: syntax error at or "
       "near \";\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddedFS tree(c.files);
    auto m = LicenseMigrator::New(Context::Background(), tree, Config(c.admin, c.runtime));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want);
  }
  // Refused names never reached the server: only the duplicate case made the schema.
  auto schemas = db_->Query("SELECT count(*) FROM nalu.schema_migrations");
  // Success of the query is the whole check: it fails if the table is missing. The count itself
  // isn't compared.
  ASSERT_TRUE(schemas.ok()) << schemas.error().message();
}

// Runs `start` on two threads and releases them together inside the server:
// the test's own session holds the catalog of schemas locked until both
// sessions wait for it (their first look-up of a schema name), so both
// continue from the same moment. Without that gate the start of the two
// connections scatters them too far for the race to show often.
std::array<Status, 2> RunTogether(TestDatabase& db, const std::function<Status()>& start) {
  // Each thread writes only its own element, and the array is read after both joins, so it needs
  // no mutex.
  std::array<Status, 2> results;
  if (Status s = db.Exec("BEGIN; LOCK TABLE pg_catalog.pg_namespace IN ACCESS EXCLUSIVE MODE");
      !s.ok()) {
    // No thread has started yet, so returning is possible here. The results still read as success,
    // but the recorded failure fails the test.
    ADD_FAILURE() << s.error().message();
    return results;
  }
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { results[i] = start(); });
  // Bounds the wait: if two sessions never queue for the lock, the test goes on after ten seconds
  // instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Runs in the session that holds the lock. A session's own locks don't block it, so it can
    // still resolve the catalog's name while the others wait. A failed query ends the polling too.
    auto waiting = db.Query(
        "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
        "'pg_catalog.pg_namespace'::regclass");
    if (!waiting.ok() || *(*waiting)[0][0] == "2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Ends the transaction and with it the lock. It must come before the joins, since the threads
  // can't finish while they wait for that lock.
  EXPECT_TRUE(db.Exec("COMMIT").ok());
  for (auto& t : threads) t.join();
  return results;
}

// Two instances created at the same moment against a database without the
// schema (or with a schema of another owner) must both come up. Unserialised,
// the schema statement lost this race in a third to a half of the rounds: with
// a unique violation on the catalog when both created the schema, with "tuple
// concurrently updated" when both changed its owner.
TEST_F(MigratorTest, ConcurrentStartsCreateTheSchemaOnce) {
  // A second role makes the owner differ from the user who connects, so the schema statement has
  // an owner to change.
  auto role = db_->CreateLoginRole();
  ASSERT_TRUE(role.ok()) << role.error().message();
  struct Case {
    std::string admin;
    const char* before;  // how each round finds the database
  };
  const Case cases[] = {
      {db_->user(), ""},
      {*role, ""},                    // the statement also changes the new schema's owner
      {*role, "CREATE SCHEMA nalu"},  // both change the owner of an existing schema
  };
  constexpr int kRounds = 12;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("admin " + c.admin + ", before \"" + c.before + "\", round " +
                   std::to_string(round));
      // Each round begins without the schema. Where the case creates it again, it belongs to the
      // user of the test's session, not to the role under test.
      ASSERT_TRUE(db_->Exec("DROP SCHEMA IF EXISTS nalu CASCADE").ok());
      ASSERT_TRUE(db_->Exec(c.before).ok());
      auto results = RunTogether(*db_, [&]() -> Status {
        // The migrator lives only inside the lambda, so its connections are gone when the thread
        // ends and the next round can drop the schema.
        auto m = LicenseMigrator::New(Context::Background(), Config(c.admin));
        if (!m.ok()) return m.error();
        return Status();
      });
      ASSERT_TRUE(results[0].ok()) << results[0].error().message();
      ASSERT_TRUE(results[1].ok()) << results[1].error().message();
      auto owner =
          db_->Query("SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = 'nalu'");
      ASSERT_TRUE(owner.ok()) << owner.error().message();
      ASSERT_EQ(*(*owner)[0][0], c.admin);
      // Creation alone makes the version table but records no version; that is left to Migrate.
      ASSERT_EQ(VersionRows(), std::vector<std::string>{});
    }
  }
}

// Two instances that start and migrate together: both succeed and every step
// runs once.
TEST_F(MigratorTest, ConcurrentStartsApplyEachStepOnce) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // lic_maintenance lies outside nalu, so dropping nalu alone would leave it behind and version
    // 1 would fail in the next round.
    ASSERT_TRUE(
        db_->Exec(
               "DROP SCHEMA IF EXISTS nalu CASCADE; DROP SCHEMA IF EXISTS lic_maintenance CASCADE")
            .ok());
    LogCapture quiet;
    auto results = RunTogether(*db_, [&]() -> Status {
      auto m = NewMigrator();
      if (!m.ok()) return m.error();
      // An instance that waited for the lock may find its target already recorded, and the runner
      // then answers "no change". For both threads to succeed, Migrate must not report that as a
      // failure.
      return (*m)->Migrate();
    });
    // Version 1 creates lic_maintenance without IF NOT EXISTS: a step run
    // twice would fail.
    ASSERT_TRUE(results[0].ok()) << results[0].error().message();
    ASSERT_TRUE(results[1].ok()) << results[1].error().message();
    ASSERT_EQ(VersionRows(), std::vector<std::string>{"15,false"});
  }
}

TEST_F(MigratorTest, LockKeyIsSharedAndBoundsTheWait) {
  // Keys for known database names (CRC-32 2330672634 and 1238614455 of
  // "nalu\0schema_migrations\0<name>", times 1486364155 modulo 2^32).
  EXPECT_EQ(AdvisoryLockKey("nalu", "schema_migrations", "naluLicense"), 2535134750u);
  EXPECT_EQ(AdvisoryLockKey("nalu", "schema_migrations", "postgres"), 1278781805u);

  // The runner keys on the database name that the server reports.
  auto m = NewMigrator();
  ASSERT_TRUE(m.ok()) << m.error().message();
  uint32_t want = AdvisoryLockKey("nalu", "schema_migrations", db_->name());
  EXPECT_EQ((*m)->base().runner().lock_key(), want);

  // Another session holds the lock: the step gives up at the lock timeout.
  ASSERT_TRUE(db_->Exec("SELECT pg_advisory_lock(" + std::to_string(want) + ")").ok());
  (*m)->base().SetLockTimeout(std::chrono::milliseconds(300));
  // Written directly, because recording a version through the runner would need the lock held
  // here. With 0 recorded, MigrateTo(1) has just file 1 to run.
  ASSERT_TRUE(db_->Exec("INSERT INTO nalu.schema_migrations VALUES (0, false)").ok());
  auto st = (*m)->base().MigrateTo(1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "timeout: can't acquire database lock");
  // An advisory lock taken this way belongs to the session, not to a transaction, so the same
  // session has to release it.
  ASSERT_TRUE(db_->Exec("SELECT pg_advisory_unlock(" + std::to_string(want) + ")").ok());
  // The same migrator succeeds now, which shows that the abandoned wait left its connection usable
  // and the version clean.
  st = (*m)->base().MigrateTo(1);
  EXPECT_TRUE(st.ok()) << st.error().message();
}

TEST_F(MigratorTest, RuntimeRoleIsGrantedUseOfTheSchema) {
  auto role = db_->CreateLoginRole();
  ASSERT_TRUE(role.ok()) << role.error().message();
  auto other = db_->CreateLoginRole();
  ASSERT_TRUE(other.ok()) << other.error().message();
  // The null tree selects the built-in files, rendered here with a runtime role so that they grant
  // it access.
  auto m = NewMigrator(nullptr, *role);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_TRUE((*m)->Migrate().ok());

  // Connects as the given role and tries one insert and one read. The empty Status means that both
  // worked.
  auto use = [&](const std::string& user) -> Status {
    PGconn* c = PQconnectdb(db_->UriFor(user).c_str());
    Status out;
    if (PQstatus(c) != CONNECTION_OK) {
      out = Error(PQerrorMessage(c));
    } else {
      // Both statements go in one call, and PQexec returns the result of the last one run. Rows
      // therefore mean that the insert passed too; a failed insert stops the call and its error is
      // returned.
      PGresult* r =
          PQexec(c,
                 "INSERT INTO nalu.session_features (cluster_id, app_instance_id, session_id, "
                 "component, feature_mask, time) VALUES ('c', 'a', 's', 'x', 1, now());"
                 "SELECT count(*) FROM nalu.session_features");
      if (PQresultStatus(r) != PGRES_TUPLES_OK)
        out = Error(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY));
      PQclear(r);
    }
    // Needed after a failed connection attempt as well, since libpq allocates the object either
    // way.
    PQfinish(c);
    return out;
  };
  Status granted = use(*role);
  EXPECT_TRUE(granted.ok()) << granted.error().message();
  // The control: a role that isn't named in the settings is refused at the schema, so the first
  // role's access comes from the grants.
  Status refused = use(*other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "permission denied for schema nalu");
}

}  // namespace
}  // namespace nalu::migrate
