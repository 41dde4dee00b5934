// The incremental session computation (nalu.update_summary_incremental)
// against the full one (nalu.update_summary), on a real PostgreSQL: random
// pings in random batches, late pings, equal times, deleted and changed
// pings, pings committed while an update runs, full recomputes in between;
// after every step the incremental result must equal the full computation's
// rows (ids aside) and answers. Then the cases that fall back to the full
// computation or skip it.
//
// NALU_SUMMARY_SEED=<n> repeats one run of the property test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/testing/apply_migrations.h"
#include "storage/testing/migrated_pg_fixture.h"

namespace nalu::storage {
namespace {

using testing::ApplyMigrations;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Table = std::vector<std::vector<std::string>>;

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kMinute = 60 * kSecond;

// A connection of its own (the fixture's database has one shared session).
class Session {
 public:
  explicit Session(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~Session() { PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The rows of the last statement of `sql` as texts ("NULL" for NULL).
  Result<Table> Rows(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      Error e(PQresultErrorMessage(res));
      PQclear(res);
      return e;
    }
    Table out;
    for (int r = 0; r < PQntuples(res); ++r) {
      out.emplace_back();
      for (int c = 0; c < PQnfields(res); ++c) {
        out.back().push_back(PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c));
      }
    }
    PQclear(res);
    return out;
  }
  void Exec(const std::string& sql) {
    auto r = Rows(sql);
    ASSERT_TRUE(r.ok()) << sql.substr(0, 300) << ": " << r.error().message();
  }
  int pid() { return PQbackendPID(conn_); }

 private:
  PGconn* conn_;
};

// Offsets are microseconds after the test's base time.
using Ping = testing::OffsetPing;

// One call of nalu.update_summary_incremental.
struct Outcome {
  std::string mode, reason;
  int64_t instances = 0, pings = 0;
};

// What readers see: the sessions without ids, in a fixed order, and the
// answers of the summary functions.
struct Answers {
  Table sessions;
  Table totals;   // used tokens and active sessions
  Table buckets;  // day, week, month and today, one row per bucket

  friend bool operator==(const Answers&, const Answers&) = default;
};

std::ostream& operator<<(std::ostream& os, const Table& t) {
  for (const auto& row : t) {
    os << "\n   ";
    for (const auto& v : row) os << " " << v;
  }
  return os;
}
std::ostream& operator<<(std::ostream& os, const Answers& a) {
  return os << "sessions:" << a.sessions << "\n  totals:" << a.totals
            << "\n  buckets:" << a.buckets;
}

class IncrementalSummaryTest : public testing::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    if (!Ready()) return;
    main_ = std::make_unique<Session>(db_->uri());
    auto base = main_->Rows("SELECT (date_trunc('second', now()) - interval '3 days')::text");
    ASSERT_TRUE(base.ok());
    base_ = (*base)[0][0];
  }

  std::string InsertSql(const std::vector<Ping>& pings) const {
    return testing::InsertPingsSQL(pings, base_);
  }

  std::string Params() const {
    return testing::BigintArray(features_) + ", " + testing::BigintArray(costs_) + ", " +
           std::to_string(token_) + " * interval '1 microsecond', " + std::to_string(idle_) +
           " * interval '1 microsecond'";
  }

  static Outcome Incremental(Session& s, const std::string& params) {
    auto rows = s.Rows(
        "SELECT r_mode, r_reason, r_instances, r_pings "
        "FROM nalu.update_summary_incremental(" +
        params + ")");
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok() || rows->size() != 1) return {"error", "", 0, 0};
    const auto& r = (*rows)[0];
    return {r[0], r[1], std::stoll(r[2]), std::stoll(r[3])};
  }
  Outcome Incremental() { return Incremental(*main_, Params()); }

  Answers Read() {
    Answers a;
    auto get = [&](const std::string& sql) {
      auto rows = main_->Rows(sql);
      EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
      return rows.ok() ? *rows : Table{};
    };
    a.sessions =
        get("SELECT cluster_id, app_instance_id, features, costs, start_time, duration "
            "FROM nalu.summary_view ORDER BY cluster_id, app_instance_id, start_time");
    a.totals = get("SELECT nalu.get_num_used_tokens(), nalu.num_active_sessions()");
    a.buckets =
        get("SELECT 'day', * FROM nalu.get_usage_summary('day') UNION ALL "
            "SELECT 'week', * FROM nalu.get_usage_summary('week') UNION ALL "
            "SELECT 'month', * FROM nalu.get_usage_summary('month') UNION ALL "
            "SELECT 'today', * FROM nalu.get_usage_summary_today()");
    return a;
  }

  // The incremental result against the full computation of the same pings,
  // read in one transaction (one now()) that the full computation then
  // rolls back.
  void ExpectSameAsFull(const std::string& when) {
    SCOPED_TRACE(when);
    main_->Exec("BEGIN");
    Answers incremental = Read();
    main_->Exec("SELECT nalu.update_summary(" + Params() + ")");
    Answers full = Read();
    main_->Exec("ROLLBACK");
    EXPECT_EQ(incremental, full);
    // Nothing is left to do, and each instance keeps one rolling checkpoint.
    auto left = main_->Rows(
        "SELECT (SELECT count(*) FROM nalu.summary_changes), "
        "(SELECT count(*) FROM nalu.summary_pending), "
        "(SELECT count(*) FROM (SELECT 1 FROM nalu.summary_checkpoints WHERE NOT periodic "
        "GROUP BY cluster_id, app_instance_id HAVING count(*) > 1) x)");
    ASSERT_TRUE(left.ok());
    EXPECT_THAT(*left, ElementsAre(ElementsAre("0", "0", "0")));
  }

  std::unique_ptr<Session> main_;
  std::string base_;
  std::vector<int64_t> features_ = {1, 2, 4, 8, 16};
  std::vector<int64_t> costs_ = {1, 3, 5, 7, 11};
  int64_t token_ = 5 * kMinute;
  int64_t idle_ = 5 * kMinute;
};

// Generates pings per instance: mostly after the instance's latest ping,
// with gaps around the token and idle durations, sometimes late (before
// it), sometimes at the time of an earlier ping with another mask.
class PingSource {
 public:
  explicit PingSource(uint32_t seed) : rng_(seed) {}

  int64_t Uniform(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  bool Chance(int percent) { return Uniform(1, 100) <= percent; }

  Ping Next(int cluster, int instance) {
    const std::string key = std::to_string(cluster) + "/" + std::to_string(instance);
    std::vector<int64_t>& times = times_[key];
    int64_t t;
    if (!times.empty() && Chance(10)) {
      t = times[Uniform(0, times.size() - 1)];  // an equal time
    } else if (!times.empty() && Chance(12)) {
      t = std::max<int64_t>(0, times.back() - Uniform(1, 120) * kMinute);  // late
    } else {
      int64_t last = times.empty() ? Uniform(0, 600) * kMinute : times.back();
      switch (Uniform(0, 9)) {
        case 0:
          t = last + 5 * kMinute;
          break;
        case 1:
          t = last + 5 * kMinute + 1;
          break;
        case 2:
          t = last + 10 * kMinute;
          break;
        case 3:
          t = last + Uniform(301, 900) * kSecond;
          break;
        case 4:
          t = last + Uniform(1, 600) * kMinute;
          break;
        default:
          t = last + Uniform(1, 300 * kSecond);
          break;
      }
    }
    times.push_back(t);
    std::sort(times.begin(), times.end());
    return {"c" + std::to_string(cluster), "i" + std::to_string(instance), t,
            Chance(10) ? 0 : Uniform(1, 31)};
  }

  // A ping of an instance anywhere from shortly before its first ping to
  // its latest: at the time of one of its pings, or up to 6 minutes on
  // either side of one (so in sessions, in gaps and at session ends).
  Ping Late(int cluster, int instance) {
    const std::string key = std::to_string(cluster) + "/" + std::to_string(instance);
    std::vector<int64_t>& times = times_[key];
    if (times.empty()) return Next(cluster, instance);
    int64_t t = times[Uniform(0, times.size() - 1)];
    if (!Chance(20)) t = std::max<int64_t>(0, t + Uniform(-6 * kMinute, 6 * kMinute));
    times.push_back(t);
    std::sort(times.begin(), times.end());
    return {"c" + std::to_string(cluster), "i" + std::to_string(instance), t, Uniform(1, 31)};
  }

  // A batch over a few instances of three clusters.
  std::vector<Ping> Batch(int max_pings) {
    std::vector<Ping> out;
    for (int n = Uniform(1, max_pings); n > 0; --n) {
      out.push_back(Next(Uniform(0, 2), Uniform(0, 24)));
    }
    return out;
  }

  // A long session: `n` pings of one instance, 1 to 4 minutes apart.
  std::vector<Ping> Run(int cluster, int instance, int n) {
    std::vector<Ping> out;
    const std::string key = std::to_string(cluster) + "/" + std::to_string(instance);
    std::vector<int64_t>& times = times_[key];
    int64_t t = times.empty() ? 0 : times.back();
    for (int i = 0; i < n; ++i) {
      t += Uniform(60, 240) * kSecond;
      times.push_back(t);
      out.push_back(
          {"c" + std::to_string(cluster), "i" + std::to_string(instance), t, Uniform(1, 31)});
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::map<std::string, std::vector<int64_t>> times_;
};

TEST_F(IncrementalSummaryTest, EqualsTheFullComputationAfterEveryStep) {
  uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("NALU_SUMMARY_SEED")) seed = std::strtoul(s, nullptr, 10);
  SCOPED_TRACE("NALU_SUMMARY_SEED=" + std::to_string(seed));
  PingSource src(seed);
  // Mostly the service's durations, sometimes others (token shorter than
  // idle lets one ping close several intervals).
  if (src.Chance(30)) {
    token_ = src.Uniform(1, 6) * kMinute;
    idle_ = src.Uniform(2, 12) * kMinute;
  }

  // Long sessions first: their checkpoints come every 25 pings.
  main_->Exec(InsertSql(src.Run(0, 100, 2500)));
  main_->Exec(InsertSql(src.Run(1, 101, 1200)));
  Outcome first = Incremental();
  EXPECT_EQ(first.mode, "full");
  EXPECT_EQ(first.reason, "no incremental state");
  ExpectSameAsFull("first computation");

  Session other(db_->uri());
  for (int step = 0; step < 24; ++step) {
    const int action = static_cast<int>(src.Uniform(0, 9));
    SCOPED_TRACE("step " + std::to_string(step) + " action " + std::to_string(action));
    switch (action) {
      case 0:  // pings of a running transaction stay out of an update
      {
        other.Exec("BEGIN; " + InsertSql(src.Batch(40)));
        EXPECT_EQ(Incremental().mode, "incremental");
        other.Exec("COMMIT");
        break;
      }
      case 1: {  // pings committed after an update has taken its notes
        main_->Exec(InsertSql(src.Batch(20)));  // so that the update has work
        other.Exec("BEGIN; " + InsertSql(src.Batch(40)) +
                   "; SELECT 1 FROM nalu.summary_checkpoints FOR UPDATE");
        Session updater(db_->uri());
        const int pid = updater.pid();
        std::atomic<bool> done = false;
        Outcome during;
        std::thread t([&] {
          during = Incremental(updater, Params());
          done = true;
        });
        // Commit once the update waits for the locked checkpoints (or has
        // ended without needing them).
        for (int i = 0; i < 2000 && !done; ++i) {
          auto waiting = main_->Rows("SELECT wait_event_type FROM pg_stat_activity WHERE pid = " +
                                     std::to_string(pid));
          if (waiting.ok() && !waiting->empty() && (*waiting)[0][0] == "Lock") break;
          std::this_thread::sleep_for(5ms);
        }
        other.Exec("COMMIT");
        t.join();
        EXPECT_EQ(during.mode, "incremental");
        break;
      }
      case 2: {  // inserts from another session while updates run
        std::atomic<bool> stop = false;
        std::vector<std::string> batches;
        for (int i = 0; i < 30; ++i) batches.push_back(InsertSql(src.Batch(10)));
        std::thread t([&] {
          for (const auto& sql : batches) {
            if (stop) break;
            other.Exec(sql);
          }
        });
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Incremental().mode, "incremental");
        stop = true;
        t.join();
        break;
      }
      case 3: {  // pings deleted, as CleanupFeatureUsage does, or one by one
        if (src.Chance(50)) {
          main_->Exec("DELETE FROM nalu.session_features WHERE time <= '" + base_ +
                      "'::timestamptz + " + std::to_string(src.Uniform(0, 300)) +
                      " * interval '1 minute'");
        } else {
          main_->Exec("DELETE FROM nalu.session_features WHERE id % " +
                      std::to_string(src.Uniform(7, 40)) + " = 0");
        }
        break;
      }
      case 4:  // pings changed in place
        main_->Exec(
            "UPDATE nalu.session_features SET feature_mask = feature_mask # 3, time = "
            "time + interval '90 seconds' WHERE id % " +
            std::to_string(src.Uniform(5, 30)) + " = 1");
        break;
      case 5:  // a full computation committed in between, as an older service runs it
        main_->Exec(InsertSql(src.Batch(30)));
        main_->Exec("SELECT nalu.update_summary(" + Params() + ")");
        break;
      case 6:  // late pings into the long sessions, before their periodic checkpoints
      {
        std::vector<Ping> late;
        for (int i = 0; i < 5; ++i) {
          late.push_back({"c0", "i100", src.Uniform(0, 2500) * 150 * kSecond, src.Uniform(1, 31)});
        }
        main_->Exec(InsertSql(late));
        break;
      }
      case 7:  // late pings anywhere in the history of a few instances: in
               // sessions, in gaps, next to session ends, at equal times
      {
        std::vector<Ping> late;
        for (int n = static_cast<int>(src.Uniform(1, 8)); n > 0; --n) {
          late.push_back(
              src.Late(static_cast<int>(src.Uniform(0, 2)), static_cast<int>(src.Uniform(0, 24))));
        }
        main_->Exec(InsertSql(late));
        break;
      }
      default:
        main_->Exec(InsertSql(src.Batch(60)));
    }
    Outcome quiet = Incremental();
    EXPECT_EQ(quiet.mode, "incremental") << quiet.reason;
    ExpectSameAsFull("after step " + std::to_string(step));
    if (HasFailure()) break;
  }
}

TEST_F(IncrementalSummaryTest, FallsBackToTheFullComputationOrSkips) {
  const std::string insert = InsertSql({{"c", "a", 0, 1}, {"c", "a", kMinute, 2}});
  struct Case {
    const char* name;
    std::string before;  // run on the fixture's session before the update
    std::string params;  // of the update ("" for the fixture's)
    const char* mode;
    const char* reason;
  } cases[] = {
      {"a database without state", "DELETE FROM nalu.summary_state", "", "full",
       "no incremental state"},
      {"new pings only", insert, "", "incremental", ""},
      {"another cost table", insert, "'{1,2}', '{1,4}', '5 minutes', '5 minutes'", "full",
       "the incremental state was computed with other costs or durations"},
      {"a token duration equal in length but not in form", "",
       "'{1,2}', '{1,4}', '300 seconds', '5 minutes'", "incremental", ""},
      {"another idle duration", "", "'{1,2}', '{1,4}', '5 minutes', '1 day'", "full",
       "the incremental state was computed with other costs or durations"},
      {"sessions rewritten by a computation that keeps no state",
       "CREATE TEMP TABLE kept AS SELECT * FROM nalu.summary; "
       "TRUNCATE nalu.summary RESTART IDENTITY; "
       "INSERT INTO nalu.summary (cluster_id, app_instance_id, features, costs, start_time, "
       "duration) SELECT cluster_id, app_instance_id, features, costs, start_time, duration "
       "FROM kept; DROP TABLE kept",
       "", "full", "nalu.summary was rewritten outside the incremental computation"},
      {"sessions added by something else",
       "INSERT INTO nalu.summary (cluster_id, app_instance_id, features, costs, start_time, "
       "duration) VALUES ('x', 'y', 1, 1, now(), '0')",
       "", "full", "nalu.summary was rewritten outside the incremental computation"},
      {"a truncated ping table", "TRUNCATE nalu.session_features", "", "full",
       "no incremental state"},
      {"the same twice", "", "", "incremental", ""},
  };
  std::string params = Params();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) main_->Exec(c.before);
    if (!c.params.empty()) params = c.params;
    Outcome o = Incremental(*main_, params);
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.reason, c.reason);
    // Whatever the way, the result is the full computation's.
    main_->Exec("BEGIN");
    Answers got = Read();
    main_->Exec("SELECT nalu.update_summary(" + params + ")");
    EXPECT_EQ(got, Read());
    main_->Exec("ROLLBACK");
  }
}

// One computation at a time on a database: the incremental form skips while
// another holds the lock, the full form waits for it.
TEST_F(IncrementalSummaryTest, OneComputationAtATime) {
  main_->Exec(InsertSql({{"c", "a", 0, 1}}));
  Session holder(db_->uri());
  holder.Exec("BEGIN; SELECT pg_advisory_xact_lock(31069365893035373)");
  Outcome skipped = Incremental();
  EXPECT_EQ(skipped.mode, "skipped");
  EXPECT_EQ(skipped.reason, "another summary computation is running");
  auto untouched = main_->Rows(
      "SELECT (SELECT count(*) FROM nalu.summary), (SELECT count(*) FROM nalu.summary_changes)");
  ASSERT_TRUE(untouched.ok());
  EXPECT_THAT(*untouched, ElementsAre(ElementsAre("0", "1")));

  Session full(db_->uri());
  const int pid = full.pid();
  std::atomic<bool> done = false;
  std::thread t([&] {
    full.Exec("SELECT nalu.update_summary(" + Params() + ")");
    done = true;
  });
  bool waited = false;
  for (int i = 0; i < 2000 && !waited; ++i) {
    auto rows =
        main_->Rows("SELECT wait_event FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
    waited = rows.ok() && !rows->empty() && (*rows)[0][0] == "advisory";
    if (!waited) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(waited);
  EXPECT_FALSE(done);
  holder.Exec("COMMIT");
  t.join();
  EXPECT_EQ(Incremental().mode, "incremental");
  ExpectSameAsFull("after the waiting full computation");

  // Other isolation levels would read from before the lock was granted.
  main_->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
  auto refused = main_->Rows("SELECT * FROM nalu.update_summary_incremental(" + Params() + ")");
  main_->Exec("ROLLBACK");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              ::testing::HasSubstr("needs READ COMMITTED, not repeatable read"));
}

// More sessions and checkpoints than one write batch holds (10000 rows),
// and a checkpoint every 25 pings of a long session.
TEST_F(IncrementalSummaryTest, WritesInBatches) {
  auto fill = [&](int from, int to) {
    main_->Exec(
        "INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, time, "
        "session_id, component) "
        "SELECT 'c', 'short-' || (g % 3), g % 31, '" +
        base_ + "'::timestamptz + g * interval '7 minutes', '', '' FROM generate_series(" +
        std::to_string(from) + ", " + std::to_string(to) +
        ") g UNION ALL "
        "SELECT 'c', 'long', g % 31, '" +
        base_ + "'::timestamptz + g * interval '1 minute', '', '' FROM generate_series(" +
        std::to_string(from) + ", " + std::to_string(to) + ") g");
  };
  fill(0, 14999);
  EXPECT_EQ(Incremental().mode, "full");
  fill(15000, 15999);
  Outcome o = Incremental();
  EXPECT_EQ(o.mode, "incremental");
  EXPECT_EQ(o.instances, 4);
  EXPECT_EQ(o.pings, 2000);  // each instance from its newest checkpoint on
  ExpectSameAsFull("after the second batch");
  auto counts = main_->Rows(
      "SELECT (SELECT count(*) FROM nalu.summary), "
      "(SELECT count(*) FROM nalu.summary_checkpoints WHERE app_instance_id = 'long' AND "
      "periodic)");
  ASSERT_TRUE(counts.ok());
  EXPECT_THAT(*counts, ElementsAre(ElementsAre("16001", "639")));
}

// A change reads the pings from the checkpoint before it up to the point
// where the scan state is the stored one again: a session that starts
// there as before, or a checkpoint with the same state (the session then
// only gains or loses the tokens of the change). Three sessions of one
// instance, a ping a minute: minutes 0-299, 330-629 and 637-936.
TEST_F(IncrementalSummaryTest, AChangeReadsOnlyTheSessionsItCanTouch) {
  const std::string layout =
      "INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, time, "
      "session_id, component) SELECT 'c', 'a', 1 + m % 7, '" +
      base_ +
      "'::timestamptz + m * interval '1 minute', '', '' FROM generate_series(0, 936) m "
      "WHERE m < 300 OR m BETWEEN 330 AND 629 OR m >= 637 ORDER BY m";
  auto at = [&](double minute, int mask) {
    return testing::OffsetPing{"c", "a", static_cast<int64_t>(minute * kMinute), mask};
  };
  struct Case {
    const char* name;
    std::string change;
    int64_t most_pings;  // read by the incremental computation
  } cases[] = {
      {"a late ping inside a session, with new features", InsertSql({at(150.5, 31)}), 200},
      {"a late ping inside a session, with known features", InsertSql({at(150.5, 1)}), 200},
      {"a late ping at the time of another", InsertSql({at(450, 16)}), 200},
      {"late pings at one time, in two statements",
       InsertSql({at(200, 8)}) + "; " + InsertSql({at(200, 2)}), 200},
      {"a late ping in a gap, a session of its own", InsertSql({at(315, 4)}), 150},
      {"a late ping right after a session, which it lengthens", InsertSql({at(304, 4)}), 150},
      {"a late ping joining two sessions", InsertSql({at(633, 2)}), 450},
      {"a late ping before the first", InsertSql({at(-10, 2)}), 1},
      {"a late ping just before the first, which it joins", InsertSql({at(-3, 2)}), 1000},
      {"deleted pings splitting a session",
       "DELETE FROM nalu.session_features WHERE time BETWEEN '" + base_ +
           "'::timestamptz + interval '100 minutes' AND '" + base_ +
           "'::timestamptz + interval '106 minutes'",
       300},
      {"a deleted session",
       "DELETE FROM nalu.session_features WHERE time BETWEEN '" + base_ +
           "'::timestamptz + interval '330 minutes' AND '" + base_ +
           "'::timestamptz + interval '629 minutes'",
       200},
      {"a ping moved into a gap",
       "UPDATE nalu.session_features SET time = time + interval '10 minutes' WHERE time = '" +
           base_ + "'::timestamptz + interval '299 minutes'",
       200},
      {"a late ping and a new one in one statement", InsertSql({at(150.5, 4), at(1000, 4)}), 950},
      {"a late ping and a new one in two statements",
       InsertSql({at(150.5, 4)}) + "; " + InsertSql({at(1000, 4)}), 250},
      {"late pings in two sessions, in two statements",
       InsertSql({at(450.5, 4)}) + "; " + InsertSql({at(150.5, 8)}), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main_->Exec("DELETE FROM nalu.session_features; " + layout);
    main_->Exec("SELECT nalu.update_summary(" + Params() + ")");
    main_->Exec(c.change);
    Outcome o = Incremental();
    EXPECT_EQ(o.mode, "incremental");
    EXPECT_LE(o.pings, c.most_pings);
    ExpectSameAsFull("after the change");
    // The next change builds on the state this one left.
    main_->Exec(InsertSql({at(620.5, 8), at(10, 16)}));
    EXPECT_EQ(Incremental().mode, "incremental");
    ExpectSameAsFull("after a second change");
  }
}

// A database migrated from version 11 keeps its sessions, which readers see
// through the view as before; the first update computes everything once.
TEST_F(IncrementalSummaryTest, AnUpgradedDatabaseStartsWithOneFullComputation) {
  PgTest::SetUp();  // a fresh database, migrated step by step below
  ASSERT_TRUE(ApplyMigrations(*db_, 0, 11, db_->user()).ok());
  main_ = std::make_unique<Session>(db_->uri());
  main_->Exec(InsertSql({{"c", "a", 0, 1}, {"c", "a", 4 * kMinute, 2}, {"c", "b", 0, 4}}));
  main_->Exec("SELECT nalu.update_summary(" + Params() + ")");
  const Table before = *main_->Rows(
      "SELECT cluster_id, app_instance_id, features, costs, start_time, duration "
      "FROM nalu.summary_view ORDER BY 1, 2, 5");
  ASSERT_EQ(before.size(), 2u);

  ASSERT_TRUE(ApplyMigrations(*db_, 11, 12, db_->user()).ok());
  EXPECT_EQ(Read().sessions, before);
  Outcome o = Incremental();
  EXPECT_EQ(o.mode, "full");
  EXPECT_EQ(o.reason, "no incremental state");
  EXPECT_EQ(Read().sessions, before);
  main_->Exec(InsertSql({{"c", "a", 7 * kMinute, 8}}));
  EXPECT_EQ(Incremental().mode, "incremental");
  ExpectSameAsFull("after the first new ping");
}

}  // namespace
}  // namespace nalu::storage
