// The PostgreSQL LicenseDB against a real server at schema version 10.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <limits>
#include <thread>

#include "storage/pg/license_db.h"
#include "storage/testing/migrated_pg_fixture.h"
#include "storage/testing/test_database.h"
#include "util/run_sync.h"

namespace nalu::pg {
namespace {

using records::FeatureReport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2023-11-14T22:13:20.123456789Z; stored with microseconds.
const Time kBase = Time::FromUnix(1'700'000'000, 123'456'789);
// The offsets are added to kBase, so each time keeps its odd nanoseconds: At(1, 999) has
// 123,457,788 of them, of which the database keeps 123,457,000.
Time At(int64_t seconds, int64_t nanos = 0) {
  return Time::FromUnix(kBase.ToUnix() + seconds, kBase.Nanosecond() + nanos);
}
// The same instant as the database gives it back: microseconds, local zone.
Time Stored(const Time& t) {
  // Integer division drops the last three digits, so 123,456,789 becomes 123,456,000: cut, not
  // rounded.
  return Time::FromUnix(t.ToUnix(), t.Nanosecond() / 1000 * 1000).Local();
}

// The initialiser follows the member order of FeatureReport, which is not the order of these
// arguments: the time comes second and the instance fourth. Empty stats stand for absent ones.
FeatureReport Report(std::string cluster, std::string instance, Time t, int64_t mask,
                     std::string stats = "") {
  return FeatureReport{std::move(cluster), t, "comp", std::move(instance), "sess", mask,
                       std::move(stats)};
}

// Each test works on a migrated database of its own. It calls the LicenseDB through ldb_ and looks
// at or alters the tables behind its back through db_, so a fault in one path does not hide in the
// other.
class LicenseDBTest : public storage::testing::MigratedPgTest {
 protected:
  void SetUp() override { Open(); }

  // A fresh migrated database and a LicenseDB over it, with the query
  // parameters `extra` added to its connection string.
  void Open(std::string_view extra = "") {
    // Qualified, so it runs the base class's set-up and not the override above, which would call
    // Open again without end. A test may call Open a second time to start over with other
    // connection parameters.
    MigratedPgTest::SetUp();
    // Without a usable server ldb_ stays null, so a test that calls Open itself may have to ask
    // Ready() again.
    if (!Ready()) return;
    ldb_ = OpenLicenseDB(extra);
    ASSERT_TRUE(ldb_);
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    // Drives the coroutine on the test's own thread and returns its result, so the tests read as
    // plain sequential code.
    return RunSync(io_, std::move(task));
  }

  // Every ping, as GetFeatureUsage streams it.
  std::vector<FeatureReport> ReadAll(const std::string& cluster = "", Time from = At(-1000000),
                                     Time to = At(1000000)) {
    std::vector<FeatureReport> out;
    Status st = Run(ldb_->GetFeatureUsage(Context::Background(), cluster, from, to,
                                          [&](const FeatureReport& r) -> asio::awaitable<Status> {
                                            out.push_back(r);
                                            co_return Status();
                                          }));
    EXPECT_TRUE(st.ok()) << st.error().message();
    // The server orders by instance id alone and by its own collation. Sorting again by bytes,
    // then by time, gives an order the tests can rely on, also for equal ids.
    std::sort(out.begin(), out.end(), [](const FeatureReport& a, const FeatureReport& b) {
      return std::tie(a.AppInstanceID, a.Time) < std::tie(b.AppInstanceID, b.Time);
    });
    return out;
  }

  std::string One(std::string_view sql) {
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok() || rows->empty() || (*rows)[0].empty()) return "<none>";
    return (*rows)[0][0].value_or("NULL");
  }

  // Queries other than our own that the server is running for this database.
  // A backend marks itself idle just after it has sent its last answer, so
  // a moment's lag is allowed; a statement left running stays.
  // Active statements of other sessions, once none is left (a backend ends
  // its statement when it next writes or takes a cancel: an event this waits
  // for, up to a minute, rather than a guess at how long it takes).
  std::string RunningQueries() {
    std::string n;
    // 6000 rounds of 10 ms make the minute. After that the last count is returned, and the
    // caller's comparison with "0" fails and shows it.
    for (int i = 0; i < 6000; ++i) {
      n =
          One("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
              "pid <> pg_backend_pid() AND state = 'active'");
      if (n == "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }

  // Declared before ldb_ and so destroyed after it: the pool's connections go while the io_context
  // they were attached to still exists.
  asio::io_context io_;
  std::unique_ptr<LicenseDB> ldb_;
};

TEST_F(LicenseDBTest, FeatureUsageRoundTripsInBothBatchForms) {
  // Texts that would break an array literal or a hand-built statement, the
  // two kinds of absent stats, and a time with nanoseconds to drop.
  const std::vector<FeatureReport> reports = {
      Report("c1", "a1", At(0), 1, R"({"k": "v \"q\" \\ {x,y}"})"),
      Report("c1", "a2", At(1, 999), -5),      // no stats: SQL NULL
      Report("c2", "NULL", At(2), 0, "null"),  // JSON null: kept
      Report("c2", "{\"a\",}", At(3), int64_t{1} << 62, "[1, 2]"),
  };
  // Both forms write the same reports to an emptied table, so a difference between them shows up
  // as a failure of one trace only.
  for (BatchForm form : {BatchForm::kValues, BatchForm::kUnnest}) {
    SCOPED_TRACE(form == BatchForm::kValues ? "values" : "unnest");
    ASSERT_TRUE(db_->Exec("DELETE FROM nalu.session_features").ok());
    Status st = Run(ldb_->SaveFeatureUsageAs(Context::Background(), form, reports));
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto got = ReadAll();
    ASSERT_EQ(got.size(), reports.size());
    std::vector<FeatureReport> want = reports;
    // The expected times lose their nanoseconds first. At(1, 999) makes sure that there are some
    // to lose beyond those of kBase.
    for (auto& r : want) r.Time = Stored(r.Time);
    std::sort(want.begin(), want.end(), [](const FeatureReport& a, const FeatureReport& b) {
      return std::tie(a.AppInstanceID, a.Time) < std::tie(b.AppInstanceID, b.Time);
    });
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].ClusterID, want[i].ClusterID);
      EXPECT_EQ(got[i].AppInstanceID, want[i].AppInstanceID);
      EXPECT_EQ(got[i].SessionID, "sess");
      EXPECT_EQ(got[i].Component, "comp");
      EXPECT_EQ(got[i].Features, want[i].Features);
      EXPECT_EQ(got[i].Stats, want[i].Stats) << got[i].AppInstanceID;
      EXPECT_EQ(got[i].Time, want[i].Time);
      // Comparing the formatted text as well checks the zone: two equal instants in different
      // zones would pass the line above.
      EXPECT_EQ(got[i].Time.FormatRFC3339Nano(), want[i].Time.FormatRFC3339Nano());
    }
    // Only "a2" has no stats. The report with JSON null must be counted by the next query and not
    // by this one.
    EXPECT_EQ(One("SELECT count(*) FROM nalu.session_features WHERE stats IS NULL"), "1");
    EXPECT_EQ(One("SELECT count(*) FROM nalu.session_features WHERE stats = 'null'::jsonb"), "1");
  }
}

// Instants at the ends of the four-digit years, given in zones east and
// west of UTC: the first lies in year 0 in UTC, which PostgreSQL calls 1 BC,
// the last in year 10000.
TEST_F(LicenseDBTest, TimesAtTheEndsOfTheFourDigitYearsAreStoredAndRead) {
  // One instant in three shapes: the instance id by which its row is found again, the text a
  // client sends and the text the server must show.
  struct Case {
    const char* instance;
    const char* sent;    // RFC 3339, as a client sends it
    const char* stored;  // the column's text in UTC
  };
  // The second case falls an hour before year 0 in UTC. There is no year 0 in PostgreSQL's
  // calendar, so year 0 is 1 BC and the year before it is 2 BC.
  const Case cases[] = {
      {"east-year-1", "0001-01-01T00:30:00+01:00", "0001-12-31 23:30:00+00 BC"},
      {"east-year-0", "0000-01-01T00:30:00+01:00", "0002-12-31 23:30:00+00 BC"},
      {"utc-year-1", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00"},
      {"west-year-1", "0001-01-01T00:00:00-01:00", "0001-01-01 01:00:00+00"},
      {"east-year-9999", "9999-12-31T23:30:00+01:00", "9999-12-31 22:30:00+00"},
      {"west-year-9999", "9999-12-31T23:30:00-01:00", "10000-01-01 00:30:00+00"},
  };
  std::vector<FeatureReport> reports;
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.sent);
    ASSERT_TRUE(t.ok()) << c.sent;
    reports.push_back(Report("c", c.instance, *t, 1));
  }
  for (BatchForm form : {BatchForm::kValues, BatchForm::kUnnest}) {
    SCOPED_TRACE(form == BatchForm::kValues ? "values" : "unnest");
    ASSERT_TRUE(db_->Exec("DELETE FROM nalu.session_features").ok());
    Status st = Run(ldb_->SaveFeatureUsageAs(Context::Background(), form, reports));
    ASSERT_TRUE(st.ok()) << st.error().message();
    // time::text is written in the session's zone, so the session is set to UTC to match the table
    // above, whatever the server's default.
    ASSERT_TRUE(db_->Exec("SET TIME ZONE 'UTC'").ok());
    for (size_t i = 0; i < std::size(cases); ++i) {
      auto rows =
          db_->Query("SELECT time::text FROM nalu.session_features WHERE app_instance_id = $1",
                     {cases[i].instance});
      ASSERT_TRUE(rows.ok()) << rows.error().message();
      ASSERT_EQ(rows->size(), 1u) << cases[i].instance;
      EXPECT_EQ((*rows)[0][0].value_or("NULL"), cases[i].stored) << cases[i].instance;
    }
    // Bounds far beyond what timestamptz holds select everything.
    auto got = ReadAll("", Time::FromUnix(INT64_MIN / 2), Time::FromUnix(INT64_MAX / 2));
    ASSERT_EQ(got.size(), std::size(cases));
    for (const auto& r : reports) {
      auto it = std::find_if(got.begin(), got.end(), [&](const FeatureReport& g) {
        return g.AppInstanceID == r.AppInstanceID;
      });
      ASSERT_NE(it, got.end()) << r.AppInstanceID;
      // The instants are compared, not their texts, since the sent times carry the zones of their
      // clients and the read ones do not.
      EXPECT_EQ(it->Time, r.Time) << r.AppInstanceID;
    }
    // A bound before year 1 is a bound like any other.
    auto before = Time::ParseRFC3339("0000-12-31T23:45:00Z");
    // 23:45 lies a quarter of an hour after "east-year-1" (23:30 UTC) and as long before
    // "utc-year-1" (midnight), so exactly the two BC rows fall under the bound.
    ASSERT_TRUE(before.ok());
    std::vector<std::string> early;
    for (const auto& r : ReadAll("", Time::FromUnix(INT64_MIN / 2), *before))
      early.push_back(r.AppInstanceID);
    EXPECT_THAT(early, ::testing::UnorderedElementsAre("east-year-1", "east-year-0"));
  }
}

// Both ends of the range belong to it, an empty cluster means all clusters, and
// CleanupFeatureUsage uses the same inclusive comparison for its cut-off.
TEST_F(LicenseDBTest, FeatureUsageBoundsAreInclusiveAndTheClusterFilterOptional) {
  ASSERT_TRUE(
      Run(ldb_->SaveFeatureUsage(Context::Background(),
                                 {Report("c1", "a", At(0), 1), Report("c1", "b", At(10), 1),
                                  Report("c2", "c", At(20), 1), Report("c2", "d", At(30), 1)}))
          .ok());
  // ReadAll has sorted the reports by instance id, so the lists below can be compared in order.
  auto instances = [](const std::vector<FeatureReport>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.AppInstanceID);
    return out;
  };
  // Stored() gives the exact microsecond the rows hold, so both bounds fall on a row: "b" at 10 s
  // and "c" at 20 s.
  EXPECT_THAT(instances(ReadAll("", Stored(At(10)), Stored(At(20)))), ElementsAre("b", "c"));
  EXPECT_THAT(instances(ReadAll("c2", At(-1), At(100))), ElementsAre("c", "d"));
  EXPECT_THAT(instances(ReadAll("", At(-1), At(100))), ElementsAre("a", "b", "c", "d"));
  // A cluster nobody has reported for is an empty listing, not an error.
  EXPECT_THAT(instances(ReadAll("c3")), ElementsAre());

  // Cleanup removes everything at or before the cut-off.
  ASSERT_TRUE(Run(ldb_->CleanupFeatureUsage(Context::Background(), Stored(At(10)))).ok());
  // "b" lies exactly on the cut-off and is gone too.
  EXPECT_THAT(instances(ReadAll()), ElementsAre("c", "d"));
}

// Every cluster's pings come through COPY's binary rows, one cluster's
// through the rows of a plain select: both give the same reports, whatever
// the texts hold.
TEST_F(LicenseDBTest, AllClustersAndOneClusterReadTheSameReports) {
  // The instance ids hold what a text format would have to escape: quotes, commas, line ends,
  // tabs, backslashes, and "\.", which ends the data in COPY's text form. The masks reach both
  // ends of int64. The third time is 60 years of 365 days before kBase, in 1963, so its
  // microseconds since 1970 are negative.
  const std::vector<FeatureReport> reports = {
      Report("c", "quote \"and\" comma, here", At(0), 1, R"({"k": "v,\"q\"\n"})"),
      Report("c", "new\nline\r\ttab\\back", At(1, 1000), -1, "null"),
      Report("c", "", At(-86400 * 365 * 60), std::numeric_limits<int64_t>::min()),
      Report("c", "gr\u00fc\u00dfe \u20ac \U0001F600", At(3), std::numeric_limits<int64_t>::max(),
             R"({"\u00e4": "\u00e9\u00e8", "n": [1, 2.5, null]})"),
      Report("c", " lead", At(4), 0, "[]"),
      Report("c", "\\.", At(5), 42, "\"\""),
      FeatureReport{"c", At(6), "", "", "", 7, ""},
  };
  ASSERT_TRUE(Run(ldb_->SaveFeatureUsage(Context::Background(), reports)).ok());
  // An empty cluster takes the COPY path and "c" the plain select. All the reports belong to "c",
  // so both must return all seven.
  auto all = ReadAll("", At(-1e10), At(1e6));
  auto one = ReadAll("c", At(-1e10), At(1e6));
  ASSERT_EQ(all.size(), reports.size());
  ASSERT_EQ(one.size(), reports.size());
  // The two lists can be compared by index although two reports have an empty instance id: ReadAll
  // puts the one of 1963 before the other.
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(one[i].AppInstanceID);
    EXPECT_EQ(all[i].ClusterID, one[i].ClusterID);
    EXPECT_EQ(all[i].AppInstanceID, one[i].AppInstanceID);
    EXPECT_EQ(all[i].SessionID, one[i].SessionID);
    EXPECT_EQ(all[i].Component, one[i].Component);
    EXPECT_EQ(all[i].Features, one[i].Features);
    // Compared with the other read, not with what was sent: jsonb keeps the value but not the
    // spacing of the text.
    EXPECT_EQ(all[i].Stats, one[i].Stats);
    EXPECT_EQ(all[i].Time.FormatRFC3339Nano(), one[i].Time.FormatRFC3339Nano());
  }
  // A NULL where text is due fails the row with the column's name, the
  // same through either read.
  ASSERT_TRUE(db_->Exec("ALTER TABLE nalu.session_features ALTER COLUMN component DROP NOT NULL;"
                        "UPDATE nalu.session_features SET component = NULL WHERE feature_mask = 42")
                  .ok());
  // The row with mask 42 now has a NULL component. The empty name reads it through COPY and "c"
  // through the select, and the two scanners must name the same column.
  for (const std::string cluster : {"", "c"}) {
    Status st = Run(ldb_->GetFeatureUsage(
        Context::Background(), cluster, At(-1e10), At(1e6),
        [](const FeatureReport&) -> asio::awaitable<Status> { co_return Status(); }));
    ASSERT_FALSE(st.ok()) << "cluster \"" << cluster << "\"";
    EXPECT_THAT(st.error().message(),
                ::testing::EndsWith("failed to read row: cannot scan NULL into string (column "
                                    "component)"));
  }
}

// Instants at the end of what an int8 of microseconds since 1970 holds
// come out as the select's expression makes them (exact, then rounded),
// through COPY (all clusters) as through the plain select (one cluster).
TEST_F(LicenseDBTest, TimesAtTheEndOfTheMicrosecondRangeReadAlikeThroughBothReads) {
  // A time as it is inserted, and the start of the text that both reads must give for it.
  struct Case {
    const char* time;
    const char* outcome;  // the row's time as both reads give it
  };
  // The largest int64, 9,223,372,036,854,775,807 microseconds after 1970, is 294247-01-10
  // 04:00:54.775807 UTC. The three cases lie one microsecond below it, on it and one above it.
  const Case cases[] = {
      {"294247-01-10 04:00:54.775806+00", "294247-01-10T04:00:54.775806Z"},
      // From here on the select's expression rounds (PostgreSQL's numeric
      // path of extract).
      {"294247-01-10 04:00:54.775807+00", "294247-01-10T04:00:54.7758Z"},
      {"294247-01-10 04:00:54.775808+00", "294247-01-10T04:00:54.7758Z"},
  };
  // An ordinary row that stays for all cases. Rows arrive ordered by instance id, so 'a' comes
  // before the 'b' under test and `last` ends up holding the time of 'b'.
  ASSERT_TRUE(db_->Exec("INSERT INTO nalu.session_features (cluster_id, app_instance_id, "
                        "feature_mask, time, session_id, component) VALUES ('c', 'a', 1, "
                        "'2024-01-01 00:00:00+00', '', '')")
                  .ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    ASSERT_TRUE(db_->Exec(std::string("INSERT INTO nalu.session_features (cluster_id, "
                                      "app_instance_id, feature_mask, time, session_id, "
                                      "component) VALUES ('c', 'b', 1, '") +
                          c.time + "', '', '')")
                    .ok());
    std::string outcomes[2];
    // Pass 0 reads all clusters through COPY, pass 1 reads cluster "c" through the select.
    for (int filtered = 0; filtered < 2; ++filtered) {
      std::string last;
      Status st = Run(ldb_->GetFeatureUsage(
          Context::Background(), filtered ? "c" : "", Time::FromUnix(INT64_MIN / 2),
          Time::FromUnix(INT64_MAX / 2), [&](const FeatureReport& r) -> asio::awaitable<Status> {
            last = r.Time.UTC().FormatRFC3339Nano();
            co_return Status();
          }));
      // A failed read is recorded by its message, so the comparison below shows both outcomes even
      // when only one of the reads fails.
      outcomes[filtered] = st.ok() ? last : st.error().message();
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    // Needed beside the comparison above, which two reads failing in the same way would satisfy.
    EXPECT_THAT(outcomes[0], StartsWith(c.outcome));
    // Each case starts with only 'a' in the table, so the time read is that of its own 'b'.
    ASSERT_TRUE(db_->Exec("DELETE FROM nalu.session_features WHERE app_instance_id = 'b'").ok());
  }
}

TEST_F(LicenseDBTest, EmptyBatchRunsNothingAndLargeBatchesAreStoredWhole) {
  // With the pool closed, any attempt to run a statement would fail, so an OK for the empty batch
  // proves that none was tried.
  ASSERT_TRUE(ldb_->Close().ok());
  EXPECT_TRUE(Run(ldb_->SaveFeatureUsage(Context::Background(), {})).ok());  // no statement
  // Gives the rest of the test a new database and an open pool.
  Open();
  // 20,000 reports: past the 65535 parameters of one VALUES statement.
  std::vector<FeatureReport> batch;
  // 20,000 reports would need 140,000 parameters, so FormFor picks the arrays. The masks run from
  // 0 to 19,999 and add up to 19,999 * 20,000 / 2 = 199,990,000, which would show a lost or
  // doubled row.
  for (int i = 0; i < 20000; ++i)
    batch.push_back(Report("c", "a" + std::to_string(i % 7), At(i), i));
  Status st = Run(ldb_->SaveFeatureUsage(Context::Background(), batch));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(One("SELECT count(*) || ' ' || sum(feature_mask) FROM nalu.session_features"),
            "20000 199990000");
  // All or nothing: one bad report (a NUL byte) stores none of the batch.
  batch[19999].Stats = std::string("\"a\0b\"", 5);
  // The explicit length of 5 keeps the NUL and what follows it in the string; from the literal
  // alone it would end after the "a".
  st = Run(ldb_->SaveFeatureUsage(Context::Background(), batch));
  ASSERT_FALSE(st.ok());
  // This text has no NUL and fails only at the server, when it is parsed as JSON. The two bad
  // batches thus cover a refusal on either side.
  batch[19999].Stats = "{not json";
  st = Run(ldb_->SaveFeatureUsage(Context::Background(), batch));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("invalid input syntax for type json"));
  // Still the rows of the first batch alone. Had the good reports of a failing batch been kept,
  // there would be 19,999 more.
  EXPECT_EQ(One("SELECT count(*) FROM nalu.session_features"), "20000");
}

TEST_F(LicenseDBTest, RepeatedStatementsReuseTheParsedStatementAndLeaveNoneOnTheServer) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        Run(ldb_->SaveFeatureUsage(Context::Background(), {Report("c", "a", At(i), 1)})).ok());
  }
  // Leases the connection by hand to read its counter and to ask for the prepared statements of
  // that same session: pg_prepared_statements shows no other session's.
  auto reused = Run([&]() -> asio::awaitable<std::pair<uint64_t, int64_t>> {
    auto lease = co_await ldb_->pool().Acquire(Context::Background());
    auto n = co_await (*lease)->Query(Context::Background(),
                                      "SELECT count(*) FROM pg_prepared_statements");
    co_return std::make_pair((*lease)->reused_statements(), *n->row(0).Int64(0));
  }());
  // The three inserts and the lease shared one connection, so the counter below covers all of
  // them.
  EXPECT_EQ(ldb_->pool().open_connections(), 1u);
  EXPECT_EQ(reused.first, 2u);  // the 2nd and 3rd insert
  EXPECT_EQ(reused.second, 0);  // no named statement
  EXPECT_EQ(One("SELECT count(*) FROM nalu.session_features"), "3");
}

// Every operation's error text, on a database without the schema.
class LicenseDBErrorTest : public storage::testing::PgTest {};

TEST_F(LicenseDBErrorTest, OperationsWrapTheirErrorsAsDocumented) {
  auto ldb = NewLicenseDB(Context::Background(), db_->uri(), cancels_);
  // Creating the LicenseDB opens no connection, so it succeeds even though the schema is missing;
  // the errors appear with the calls.
  ASSERT_TRUE(ldb.ok());
  LicenseDB& l = **ldb;
  asio::io_context io;
  auto ctx = Context::Background();
  auto status = [&](asio::awaitable<Status> t) { return RunSync(io, std::move(t)); };
  // Drops the value and keeps the error, so calls with different result types fit into one table.
  // An unexpected success becomes an OK status, which the loop below reports.
  auto err = [&]<class T>(asio::awaitable<Result<T>> t) -> Status {
    auto r = RunSync(io, std::move(t));
    if (r.ok()) return Status();
    return r.error();
  };
  // A generic lambda, since the two listings pass different record types to their callbacks. No
  // row is expected to reach it.
  auto no_rows = [](const auto&) -> asio::awaitable<Status> { co_return Status(); };
  const std::string rel = "relation \"nalu.";
  // An outcome beside the text it must begin with. An empty prefix means that the call must
  // succeed, as Ping does without the schema.
  struct Case {
    const char* op;
    Status got;
    std::string want_prefix;
  };
  // The calls run here, while the table is being built, one after another in the order written.
  // The loop below only compares what they returned.
  const Case cases[] = {
      {"CleanupFeatureUsage", status(l.CleanupFeatureUsage(ctx, At(0))),
       "failed to cleanup feature usage: " + rel + "session_features\" does not exist"},
      {"CountActiveSessions", err(l.CountActiveSessions(ctx, At(0), At(1))),
       "db: function not implemented"},
      {"ExtendGrant", status(l.ExtendGrant(ctx, 1, At(0))), rel + "grants\" does not exist"},
      {"GetFeatureUsage", status(l.GetFeatureUsage(ctx, "", At(0), At(1), no_rows)),
       "failed to query feature usage: " + rel + "session_features\" does not exist"},
      {"GetGrant", err(l.GetGrant(ctx, 1)),
       "failed to query rows: " + rel + "grants\" does not exist"},
      {"GetLicenseUsage", status(l.GetLicenseUsage(ctx, At(0), At(1), no_rows)),
       "failed to query license usage: " + rel + "usages\" does not exist"},
      {"GetNumberOfGrants", err(l.GetNumberOfGrants(ctx, "f", "l")),
       rel + "grants\" does not exist"},
      {"GetUsageReport", err(l.GetUsageReport(ctx)), rel + "usages_view\" does not exist"},
      {"GetUsageSummary", err(l.GetUsageSummary(ctx)),
       "failed to request number of used sessions: schema \"nalu\" does not exist"},
      {"GetUsageSummaryInterval", err(l.GetUsageSummaryInterval(ctx, "day")),
       "failed to query usage summary: schema \"nalu\" does not exist"},
      {"GetUsageSummaryToday", err(l.GetUsageSummaryToday(ctx)),
       "failed to query usage summary: schema \"nalu\" does not exist"},
      {"Ping", status(l.Ping()), ""},
      {"SaveCheckIn", status(l.SaveCheckIn(ctx, 1, At(0), {})), rel + "grants\" does not exist"},
      {"SaveFeatureUsage", status(l.SaveFeatureUsage(ctx, {Report("c", "a", At(0), 1)})),
       rel + "session_features\" does not exist"},
      {"SaveGrant", err(l.SaveGrant(ctx, "f", "l", At(0), At(1), "s", records::ID(), "c")),
       "failed to query features table: failed to query rows: " + rel +
           "checked_features\" does not exist"},
      {"SaveLicense", status(l.SaveLicense(ctx, "l", "p")), rel + "license\" does not exist"},
      {"UpdateSummary", err(l.UpdateSummary(ctx, {1}, {1})),
       "failed to update summary: schema \"nalu\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(c.got.ok()) << c.got.error().message();
      continue;
    }
    ASSERT_FALSE(c.got.ok());
    // Only the beginning is compared, so details that the server's error adds after it do not
    // matter.
    EXPECT_EQ(c.got.error().message().substr(0, c.want_prefix.size()), c.want_prefix)
        << c.got.error().message();
  }
  // No transaction stayed open and every connection went back.
  EXPECT_EQ(l.pool().idle_connections(), l.pool().open_connections());
  EXPECT_TRUE(l.Close().ok());
  EXPECT_TRUE(l.Close().ok());  // twice is harmless
  // A call after Close must fail with the pool's own message and without a prefix, not hang or
  // open a new connection.
  Status closed = status(l.SaveLicense(ctx, "l", "p"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "closed pool");
}

TEST_F(LicenseDBTest, SummariesOnAnEmptyAndAFilledSessionTable) {
  auto ctx = Context::Background();
  // With no sessions the database function returns NULL, which cannot be read as a number. The
  // total is therefore an error on an empty table, not a zero.
  auto empty = Run(ldb_->GetUsageSummary(ctx));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "failed to request number of used sessions: cannot scan NULL into uint64 (column "
            "get_num_used_tokens)");
  // The same empty table gives three different answers: an error of its own for today, but an
  // empty Summary and no error for the interval below.
  auto today = Run(ldb_->GetUsageSummaryToday(ctx));
  ASSERT_FALSE(today.ok());
  EXPECT_EQ(today.error().message(), "no session data found for today");
  auto interval = Run(ldb_->GetUsageSummaryInterval(ctx, "day"));
  ASSERT_TRUE(interval.ok()) << interval.error().message();
  EXPECT_EQ(*interval, records::Summary{});

  // Two sessions now (mask 1 costs 1, mask 2 costs 2), one two days ago.
  Time now = Time::Now();
  // One session a minute old and one two days old. Two days apart, they always fall into different
  // days, whatever the time of the run.
  ASSERT_TRUE(Run(ldb_->SaveFeatureUsage(
                      ctx, {Report("c", "a", Time::FromUnix(now.ToUnix() - 60), 1),
                            Report("c", "b", Time::FromUnix(now.ToUnix() - 2 * 86400), 2)}))
                  .ok());
  // The two lists belong together by position: mask 1 costs 1 and mask 2 costs 2.
  auto st = Run(ldb_->UpdateSummary(ctx, {1, 2}, {1, 2}));
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto all = Run(ldb_->GetUsageSummary(ctx));
  ASSERT_TRUE(all.ok()) << all.error().message();
  // 1 + 2: the total covers all sessions, but only the session of a minute ago counts as a current
  // user.
  EXPECT_EQ(all->Used, 3u);
  EXPECT_EQ(all->NumCurrentUsers, 1u);
  EXPECT_TRUE(all->Instances.empty());
  auto days = Run(ldb_->GetUsageSummaryInterval(ctx, "day"));
  ASSERT_TRUE(days.ok()) << days.error().message();
  ASSERT_EQ(days->Instances.size(), 2u);
  // The buckets run from old to new and hold costs, not sessions: the older day has one session
  // that costs 2.
  EXPECT_EQ(days->Instances[0].Count, 2u);
  EXPECT_EQ(days->Instances[1].Count, 1u);
  EXPECT_LT(days->Instances[0].Date, days->Instances[1].Date);
  // The days are given in the local zone, like the times the database returns elsewhere.
  EXPECT_EQ(days->Instances[1].Date.offset(), now.offset());
  EXPECT_EQ(days->Used, 3u);
  EXPECT_EQ(days->NumCurrentUsers, 1u);
  auto t = Run(ldb_->GetUsageSummaryToday(ctx));
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(t->Instances.size(), 1u);
  EXPECT_EQ(t->Instances[0].Count, 1u);
  EXPECT_EQ(t->Used, 3u);  // the total, not today's bucket
  // The unit is not checked before the query, so the server's own message about it comes back
  // behind the usual prefix.
  auto bad = Run(ldb_->GetUsageSummaryInterval(ctx, "fortnight"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(),
              StartsWith("failed to query usage summary: unit \"fortnight\""));

  // The cost table may not be empty: step 1 fails and step 2 does not run.
  st = Run(ldb_->UpdateSummary(ctx, {}, {}));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("failed to update summary: "));
  // A grant of an unknown feature fails only the second step.
  ASSERT_TRUE(db_->Exec("INSERT INTO nalu.grants (feature_id, resource_id, cluster_id) "
                        "VALUES (999, '', '')")
                  .ok());
  // The new cost of 5 makes step 1 visible: it must show in the table afterwards although the call
  // as a whole fails.
  st = Run(ldb_->UpdateSummary(ctx, {1}, {5}));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(),
              StartsWith("failed to update usage summary: null value in column "
                         "\"feature_name\""));
  // Only the session with mask 1 has a cost now, so the sum is 5. Were step 1 undone together with
  // step 2, it would still be 3.
  EXPECT_EQ(One("SELECT sum(costs) FROM nalu.summary_view"), "5");  // step 1 stayed
}

// The incremental update needs READ COMMITTED; a database whose default is
// stricter must not make every update fail.
TEST_F(LicenseDBTest, SummaryUpdatesWhateverTheDatabaseDefaultIsolation) {
  for (const char* level : {"serializable", "repeatable read"}) {
    SCOPED_TRACE(level);
    // Lets go of the previous round's pool before Open replaces the database under it.
    ldb_.reset();
    Open();
    if (!Ready()) return;
    // Such a default applies only to sessions that start later; those already connected keep their
    // old level.
    ASSERT_TRUE(db_->Exec("ALTER DATABASE " + db_->name() +
                          " SET default_transaction_isolation = '" + level + "'")
                    .ok());
    // A pool opened after the change, so its connections take the default.
    ldb_ = OpenLicenseDB();
    ASSERT_TRUE(ldb_);
    auto ctx = Context::Background();
    ASSERT_TRUE(Run(ldb_->SaveFeatureUsage(ctx, {Report("c", "a", At(0), 1)})).ok());
    // Nothing has been summarised yet, so the first update has to compute everything. The second
    // finds that result and adds only the new ping.
    auto first = Run(ldb_->UpdateSummary(ctx, {1}, {3}));
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->mode, storage::SummaryUpdate::Mode::kFull);
    ASSERT_TRUE(Run(ldb_->SaveFeatureUsage(ctx, {Report("c", "b", At(0), 1)})).ok());
    auto second = Run(ldb_->UpdateSummary(ctx, {1}, {3}));
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->mode, storage::SummaryUpdate::Mode::kIncremental);
    // Two sessions at 3 each. An incremental step that counted "a" again would give 9, one that
    // missed "b" would give 3.
    EXPECT_EQ(One("SELECT sum(costs) FROM nalu.summary_view"), "6");
  }
}

TEST_F(LicenseDBTest, GrantsCheckInsAndTheirUses) {
  auto ctx = Context::Background();
  // A missing grant comes back as an empty record with an OK status, which callers have to tell
  // from a real one.
  auto unknown = Run(ldb_->GetGrant(ctx, 42));
  ASSERT_TRUE(unknown.ok()) << unknown.error().message();
  EXPECT_EQ(*unknown, records::Grant{});

  auto resource = records::IDFromHexString("0123456789abcdef0123456789abcdef01234567");
  ASSERT_TRUE(resource.ok());
  // No licence row yet: the feature row cannot be made, nothing is stored.
  auto orphan = Run(ldb_->SaveGrant(ctx, "render", "L1", At(0), At(3600), "svc", *resource, "c1"));
  // The insert of the feature row selects from nalu.license, finds nothing there and returns no
  // id, which ends the whole transaction.
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message(), "failed to insert checked feature: no rows in result set");
  EXPECT_EQ(One("SELECT (SELECT count(*) FROM nalu.checked_features) + (SELECT count(*) FROM "
                "nalu.grants)"),
            "0");

  ASSERT_TRUE(Run(ldb_->SaveLicense(ctx, "L1", "P1")).ok());
  ASSERT_TRUE(Run(ldb_->SaveLicense(ctx, "L1", "P1")).ok());  // stored once
  EXPECT_EQ(One("SELECT count(*) FROM nalu.license"), "1");

  Time now = Time::Now();
  // g1 expires in an hour and g2, below, an hour ago. SaveGrant also writes the expiry as the
  // check-in time, so only g1 counts as open.
  auto g1 = Run(ldb_->SaveGrant(ctx, "render", "L1", At(0), Time::FromUnix(now.ToUnix() + 3600),
                                "svc", *resource, "c1"));
  ASSERT_TRUE(g1.ok()) << g1.error().message();
  auto g2 = Run(ldb_->SaveGrant(ctx, "render", "L1", At(5), Time::FromUnix(now.ToUnix() - 3600),
                                "svc2", *resource, "c1"));
  ASSERT_TRUE(g2.ok()) << g2.error().message();
  EXPECT_NE(*g1, *g2);
  EXPECT_EQ(One("SELECT count(*) FROM nalu.checked_features"), "1");  // found the second time

  auto grant = Run(ldb_->GetGrant(ctx, *g1));
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  // The product id was never passed to SaveGrant; it comes from the licence row through the join.
  // The times are whole seconds.
  EXPECT_EQ(*grant,
            (records::Grant{"render", "L1", "svc", "P1", "", At(0).ToUnix(), now.ToUnix() + 3600}));

  auto open = Run(ldb_->GetNumberOfGrants(ctx, "render", "L1"));
  ASSERT_TRUE(open.ok()) << open.error().message();
  EXPECT_EQ(*open, 1);  // g2 is checked in already
  // Sixty seconds ahead moves the check-in time of g2 into the future, so the count below rises
  // from 1 to 2.
  ASSERT_TRUE(Run(ldb_->ExtendGrant(ctx, *g2, Time::FromUnix(now.ToUnix() + 60))).ok());
  ASSERT_TRUE(Run(ldb_->ExtendGrant(ctx, 999, At(0))).ok());  // no such grant: no error
  EXPECT_EQ(*Run(ldb_->GetNumberOfGrants(ctx, "render", "L1")), 2);
  // The licence "L2" was never saved; counting under it gives 0 rather than an error.
  EXPECT_EQ(*Run(ldb_->GetNumberOfGrants(ctx, "render", "L2")), 0);

  // A check-in whose second use fails stores nothing at all.
  std::vector<storage::UsageEntry> uses = {
      {At(10), At(20), *resource, "image/png", R"({"px": 4})"},
      {At(30), At(40), *resource, "text/plain", "{broken"},
  };
  // The first use is valid and is inserted before the second one fails, so an empty table
  // afterwards shows that it was rolled back.
  Status st = Run(ldb_->SaveCheckIn(ctx, *g1, At(50), uses));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("invalid input syntax for type json"));
  EXPECT_EQ(One("SELECT count(*) FROM nalu.usages"), "0");
  // SaveGrant made the two times equal and the failed check-in had already changed one of them.
  // Equal again means that this update was undone too.
  EXPECT_EQ(
      One("SELECT checkin_time = expires_at FROM nalu.grants WHERE id = " + std::to_string(*g1)),
      "t");
  // The failed transaction has ended and its connection is back in the pool.
  EXPECT_EQ(ldb_->pool().idle_connections(), ldb_->pool().open_connections());

  // Empty stats are absent stats, so the same check-in is now accepted; they are read back as an
  // empty text.
  uses[1].Stats = "";
  st = Run(ldb_->SaveCheckIn(ctx, *g1, At(50), uses));
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::vector<records::LicenseUsageReport> got;
  // The bounds apply to the start times and are inclusive: the two uses start at exactly 10 s and
  // 30 s.
  st = Run(
      ldb_->GetLicenseUsage(ctx, Stored(At(10)), Stored(At(30)),
                            [&](const records::LicenseUsageReport& r) -> asio::awaitable<Status> {
                              got.push_back(r);
                              co_return Status();
                            }));
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(got.size(), 2u);
  // The listing of uses has no ORDER BY, so the order of arrival means nothing.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Start < b.Start; });
  EXPECT_EQ(got[0], (records::LicenseUsageReport{*g1, "render", "c1", *resource, "image/png", "svc",
                                                 Stored(At(10)), Stored(At(20)), R"({"px": 4})"}));
  EXPECT_EQ(got[1].ContentType, "text/plain");
  EXPECT_EQ(got[1].Stats, "");
  EXPECT_EQ(got[1].Start.offset(), Time::Now().offset());

  // A stored resource id that is not 40 hexadecimal digits fails the row.
  ASSERT_TRUE(db_->Exec("UPDATE nalu.usages SET resource_id = 'xyz'").ok());
  st = Run(ldb_->GetLicenseUsage(
      ctx, At(-100), At(100),
      [](const records::LicenseUsageReport&) -> asio::awaitable<Status> { co_return Status(); }));
  // The query itself succeeds; the error arises while the row is turned into a report, hence the
  // "failed to read row" prefix. 'xyz' has 3 characters where 40 are needed.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "failed to read row: cannot decode resource id, expected value of size 40 but got 3: xyz");

  // The grant report, after a summary update.
  auto updated = Run(ldb_->UpdateSummary(ctx, {1}, {1}));
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  auto report = Run(ldb_->GetUsageReport(ctx));
  // The expected row reads: two check-outs (g1 and g2), one check-in (g1) and 2 for the uses, both
  // of which were stored under g1.
  ASSERT_TRUE(report.ok()) << report.error().message();
  // g1 is checked in (at a past time), g2 is not yet.
  EXPECT_EQ(*report, (records::Report{1, {{"render", 2, 1, 2}}}));
}

TEST_F(LicenseDBTest, CallbackErrorStopsTheStreamAndFreesTheConnection) {
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, "
                "time, session_id, component) SELECT 'c', 'a' || g, 1, now(), '', '' "
                "FROM generate_series(1, 50000) g")
          .ok());
  // Counts the rows handed over. With 50,000 rows in the table, stopping at the third leaves
  // nearly the whole result unread.
  int seen = 0;
  Status st = Run(ldb_->GetFeatureUsage(Context::Background(), "", At(-1e9), At(1e9),
                                        [&](const FeatureReport&) -> asio::awaitable<Status> {
                                          if (++seen == 3) co_return Error("client went away");
                                          co_return Status();
                                        }));
  ASSERT_FALSE(st.ok());
  // The callback's own error comes back unchanged, without the "failed to process rows" prefix
  // that errors of the stream get.
  EXPECT_EQ(st.error().message(), "client went away");
  // After an error the callback is not called again, even for rows that have already arrived.
  EXPECT_EQ(seen, 3);
  // The stopped stream's connection is given up, not kept half-read.
  EXPECT_EQ(ldb_->pool().open_connections(), 0u);
  EXPECT_EQ(ldb_->pool().idle_connections(), 0u);
  // Dropping the connection must also end the statement on the server, which otherwise might go on
  // working for nobody.
  EXPECT_EQ(RunningQueries(), "0");
  EXPECT_TRUE(Run(ldb_->CleanupFeatureUsage(Context::Background(), Time::Now())).ok());
  // The next call opened a new connection in the freed place.
  EXPECT_EQ(ldb_->pool().open_connections(), 1u);
}

TEST_F(LicenseDBTest, CancellingALongReadFreesTheConnectionForTheNextCaller) {
  Open("pool_max_conns=1");  // the next caller must get the same slot
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, "
                "time, session_id, component) SELECT 'c', 'a' || g, 1, now(), '', '' "
                "FROM generate_series(1, 50000) g")
          .ok());
  // The context is cancelled from within its own read, at the tenth row, so the cancellation
  // surely falls into a running stream.
  auto [ctx, cancel] = Context::Background().WithCancel();
  int seen = 0;
  Status st = Run(
      ldb_->GetFeatureUsage(ctx, "", At(-1e9), At(1e9),
                            [&, cancel = cancel](const FeatureReport&) -> asio::awaitable<Status> {
                              if (++seen == 10) cancel();
                              co_return Status();
                            }));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to process rows: context canceled");
  // The kind lets a caller tell a cancellation from a failure without parsing the text; a deadline
  // gives kTimedOut instead, as below.
  EXPECT_EQ(st.error().kind(), ErrorKind::kCancelled);
  // No exact number, because where the stream stops after the cancellation is not fixed. It only
  // must not run to the end.
  EXPECT_LT(seen, 50000);
  EXPECT_EQ(RunningQueries(), "0");
  // With a single place in the pool, a place that was not given back would block this call. The
  // timeout turns that into a failure instead of a test that hangs.
  auto next = Run(ldb_->GetUsageSummaryInterval(
      Context::Background().WithTimeout(std::chrono::seconds(60)), "day"));
  EXPECT_TRUE(next.ok()) << next.error().message();

  // A deadline during a read whose caller is slow.
  st = Run(ldb_->GetFeatureUsage(
      Context::Background().WithTimeout(std::chrono::milliseconds(300)), "", At(-1e9), At(1e9),
      [](const FeatureReport&) -> asio::awaitable<Status> {
        // At 50 ms a row the deadline of 300 ms passes after about six rows. The timer waits
        // without blocking the thread, so the deadline can be noticed meanwhile.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        co_return Status();
      }));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kTimedOut);
  EXPECT_EQ(RunningQueries(), "0");
  // Whether the interrupted connection was dropped or replaced is left open. There may just not be
  // more than the one allowed, and the Ping below must get it.
  EXPECT_LE(ldb_->pool().open_connections(), 1u);
  EXPECT_TRUE(Run(ldb_->Ping()).ok());
}

TEST_F(LicenseDBTest, RecoversWhenTheServerDropsItsConnections) {
  auto ctx = Context::Background();
  // Three connections in the pool.
  Run([&]() -> asio::awaitable<int> {
    // Holding three leases at once forces the pool to open three connections. They all go back
    // when the coroutine ends.
    auto a = co_await ldb_->pool().Acquire(ctx);
    auto b = co_await ldb_->pool().Acquire(ctx);
    auto c = co_await ldb_->pool().Acquire(ctx);
    co_return 0;
  }());
  ASSERT_EQ(ldb_->pool().idle_connections(), 3u);
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, "
                "time, session_id, component) SELECT 'c', 'a' || g, 1, now(), '', '' "
                "FROM generate_series(1, 600000) g")
          .ok());
  // A read in flight when its backend is terminated fails with an error ...
  // The result (about 40 MB) is more than socket buffers hold, so the
  // backend is still writing it: checked, since the test means nothing if
  // the statement had already ended.
  bool terminated = false;
  Status st = Run(ldb_->GetFeatureUsage(
      ctx, "", At(-1e9), At(1e9), [&](const FeatureReport&) -> asio::awaitable<Status> {
        // Only the first row triggers this; later rows that were already received pass straight
        // through.
        if (!terminated) {
          terminated = true;
          std::string writing;
          for (int i = 0; i < 6000 && writing != "1"; ++i) {
            writing =
                One("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "pid <> pg_backend_pid() AND state = 'active' AND wait_event = 'ClientWrite'");
            // Sleeps on the thread that also reads the socket, and does so on purpose: while
            // nothing is read, the buffers fill up and the backend gets stuck in its write, the
            // state the query waits for.
            if (writing != "1") std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          EXPECT_EQ(writing, "1") << "the reading backend is not blocked writing its result";
          // Ends every other session of this database: the one that is streaming and the two idle
          // ones, which the second half of the test needs.
          EXPECT_TRUE(db_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                "WHERE datname = current_database() AND pid <> pg_backend_pid()")
                          .ok());
        }
        co_return Status();
      }));
  ASSERT_FALSE(st.ok());
  // Rows had already arrived, so the error belongs to the processing of rows and not to the query.
  EXPECT_THAT(st.error().message(), StartsWith("failed to process rows: "));
  EXPECT_THAT(st.error().message(), HasSubstr("terminat"));
  // ... and the idle ones, closed too, are replaced without a failed call
  // once their backends are gone.
  for (int i = 0; i < 6000 && One("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                  "current_database() AND pid <> pg_backend_pid()") != "0";
       ++i) {
    // The pool can notice a closed connection only after the server has closed it, so the calls
    // below wait until the last backend has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Five calls are more than the connections opened at the start, so a dead one still in the pool
  // would most likely be handed out and fail a call.
  for (int i = 0; i < 5; ++i) {
    Status again = Run(ldb_->SaveLicense(ctx, "L", "P"));
    EXPECT_TRUE(again.ok()) << again.error().message();
  }
  EXPECT_LE(ldb_->pool().open_connections(), 3u);
}

TEST_F(LicenseDBTest, WorkersOnSeveralThreadsShareThePool) {
  // Three connections for four workers, so callers on different threads have to wait for each
  // other's.
  Open("pool_max_conns=3");
  // Worker threads as the server runs them: one io_context per thread.
  constexpr size_t kWorkers = 4;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  // One context per thread: a coroutine then stays on its worker's thread, while the connection it
  // leases may have served another one before.
  for (size_t w = 0; w < kWorkers; ++w) contexts.push_back(std::make_unique<asio::io_context>(1));
  constexpr int kCallsPerWorker = 40;
  // Atomic, because the coroutines on all four threads add to them.
  std::atomic<int> done{0}, failed{0};
  for (size_t w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kCallsPerWorker; ++i) {
      // The worker and call numbers are captured by value, since the coroutines run only after
      // these loops have ended and their variables are gone.
      asio::co_spawn(
          *contexts[w],
          [&, w, i]() -> asio::awaitable<void> {
            // A lost wake-up or a connection that is not returned then counts as a failed call
            // after 30 s instead of blocking the join for good.
            auto ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
            std::vector<FeatureReport> batch;
            for (int k = 0; k < 5; ++k) {
              batch.push_back(Report("c" + std::to_string(w), "a" + std::to_string(i), At(k), 1));
            }
            Status st = co_await ldb_->SaveFeatureUsage(ctx, std::move(batch));
            // A second, separate lease in the same coroutine, so that reads and writes of
            // different workers mix in the pool.
            auto sum = co_await ldb_->GetNumberOfGrants(ctx, "f", "l");
            if (!st.ok() || !sum.ok()) ++failed;
            ++done;
          },
          asio::detached);
    }
  }
  // The threads start only when all 160 coroutines are queued. Each run() returns when its context
  // has no work left, which lets the joins below end.
  for (auto& c : contexts) threads.emplace_back([&c] { c->run(); });
  for (auto& t : threads) t.join();
  // Checked beside `failed`: a coroutine that never finished would not show up there.
  EXPECT_EQ(done, static_cast<int>(kWorkers) * kCallsPerWorker);
  EXPECT_EQ(failed, 0);
  // 4 workers * 40 calls * 5 reports = 800 rows, so no batch was lost or written twice.
  EXPECT_EQ(One("SELECT count(*) FROM nalu.session_features"),
            std::to_string(kWorkers * kCallsPerWorker * 5));
  EXPECT_LE(ldb_->pool().open_connections(), 3u);
  // Nothing is leased any more: each connection still open is idle.
  EXPECT_EQ(ldb_->pool().idle_connections(), ldb_->pool().open_connections());
}

}  // namespace
}  // namespace nalu::pg
