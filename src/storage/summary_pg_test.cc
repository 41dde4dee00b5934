// The stored functions that compute usage sessions, token costs and grant
// totals, against a real PostgreSQL at the newest schema version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "storage/testing/migrated_pg_fixture.h"

namespace nalu::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Table = std::vector<std::vector<std::string>>;

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kMinute = 60 * kSecond;

// Offsets are microseconds after the test's base time.
using Ping = testing::OffsetPing;

// A row of nalu.summary_view with times relative to the base time.
struct Session {
  int64_t id;
  std::string cluster;
  std::string instance;
  // The mask of the session's last interval only: pings of mask 1 at 0 and 4 minutes, then of mask
  // 2 at 6 minutes, leave 2 here.
  int64_t features;
  // Sum of the interval prices. Those same pings cost 3 for the first interval, which also counts
  // the ping that ends it, plus 2 for the second.
  int64_t costs;
  int64_t start;
  // Can run past the last ping, because a new interval extends the session to that interval's end:
  // pings at 3, 7 and 9 minutes give 10 minutes, not 6.
  int64_t duration;

  friend bool operator==(const Session&, const Session&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Session& s) {
    return os << "{" << s.id << " " << s.cluster << "/" << s.instance << " features=" << s.features
              << " costs=" << s.costs << " start=" << s.start << " duration=" << s.duration << "}";
  }
};

// Session tests write pings through Insert, run the stored computation through Update and read the
// result back through Sessions or Rows. Insert and Sessions both work from base_, so an offset put
// in comes back as the same offset.
class SummaryTest : public testing::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    if (!Ready()) return;
    // A zone in which it is about noon now, so that "the last half hour"
    // and "today" are the same local day whenever the test runs.
    auto hour = db_->Query("SELECT extract(hour FROM now() AT TIME ZONE 'UTC')::int");
    ASSERT_TRUE(hour.ok());
    // At 23 UTC the offset is -11 and at 0 UTC it is 12, so local time falls between 12:00 and
    // 13:00.
    Exec("SET TIME ZONE " + std::to_string(12 - std::stoi(*(*hour)[0][0])));
  }

  void Exec(const std::string& sql) {
    Status s = db_->Exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message();
  }

  // A failed query is recorded as a test failure and gives an empty table, so an IsEmpty
  // expectation cannot hide it. SQL NULL becomes the text "NULL", which lets matchers compare
  // plain strings.
  Table Rows(const std::string& sql) {
    Table out;
    auto rows = db_->Query(sql);
    if (!rows.ok()) {
      ADD_FAILURE() << sql << ": " << rows.error().message();
      return out;
    }
    for (const auto& r : *rows) {
      out.emplace_back();
      for (const auto& v : r) out.back().push_back(v ? *v : "NULL");
    }
    return out;
  }

  void Insert(const std::vector<Ping>& pings) {
    if (pings.empty()) return;
    Exec(testing::InsertPingsSQL(pings, base_));
  }

  // Returns the status instead of asserting, since some tests expect a failure. Durations travel
  // as a count of microseconds, so a limit can be set to the microsecond.
  Status Update(const std::vector<int64_t>& features, const std::vector<int64_t>& costs,
                int64_t token = 5 * kMinute, int64_t idle = 5 * kMinute) {
    return db_->Exec("SELECT nalu.update_summary(" + testing::BigintArray(features) + ", " +
                     testing::BigintArray(costs) + ", " + std::to_string(token) +
                     " * interval '1 microsecond', " + std::to_string(idle) +
                     " * interval '1 microsecond')");
  }

  std::vector<Session> Sessions() {
    std::vector<Session> out;
    for (const auto& r : Rows("SELECT id, cluster_id, app_instance_id, features, costs, "
                              "(extract(epoch FROM start_time - '" +
                              base_ +
                              "'::timestamptz) * 1000000)::bigint, "
                              "(extract(epoch FROM duration) * 1000000)::bigint FROM "
                              "nalu.summary_view ORDER BY id")) {
      out.push_back({std::stoll(r[0]), r[1], r[2], std::stoll(r[3]), std::stoll(r[4]),
                     std::stoll(r[5]), std::stoll(r[6])});
    }
    return out;
  }

  // Goes as text into both the insert and the read-back SQL, so a test that changes it must do so
  // before its first Insert.
  std::string base_ = "2024-03-05 10:00:00+00";
};

// Pings of cluster c1 at 10:00 + minutes; "now" is 10:24.
TEST_F(SummaryTest, WorkedExample) {
  // The checks below compare with now(), so the pings must lie in the recent past; the last one,
  // at 20 minutes, is then about 4 minutes old.
  auto base = db_->Query("SELECT (now() - interval '24 minutes')::text");
  ASSERT_TRUE(base.ok());
  base_ = *(*base)[0][0];
  Insert({{"c1", "a1", 0, 1},
          {"c1", "a1", 2 * kMinute, 1},
          {"c1", "a1", 6 * kMinute, 2},
          {"c1", "a1", 8 * kMinute, 2},
          {"c1", "a1", 20 * kMinute, 1},
          {"c1", "a2", 3 * kMinute, 2},
          {"c1", "a2", 7 * kMinute, 2},
          {"c1", "a2", 9 * kMinute, 1}});
  // For a1, the ping at 6 is more than 5 minutes after 0, so the first interval costs 1 + 2 = 3
  // and the session end moves to 10. The ping at 8 pulls the end back to 8, and the second
  // interval adds 2. The ping at 20 comes 12 minutes later and opens session 2. For a2, the ping
  // at 9 closes an interval worth 3; the next runs to 13 and adds 1.
  const std::vector<Session> want = {
      {1, "c1", "a1", 2, 5, 0, 8 * kMinute},
      {2, "c1", "a1", 1, 1, 20 * kMinute, 0},
      {3, "c1", "a2", 1, 4, 3 * kMinute, 10 * kMinute},
  };
  // A second computation rebuilds the same rows with ids from 1 again.
  for (int run = 0; run < 2; ++run) {
    Status s = Update({1, 2}, {1, 2});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_THAT(Sessions(), ElementsAreArray(want)) << "run " << run;
  }
  // Ten tokens are 5 + 1 + 4 over the three sessions. Their ends lie about 16, 4 and 11 minutes
  // back, and one of them counts as active.
  EXPECT_THAT(Rows("SELECT nalu.get_num_used_tokens()::text, nalu.num_active_sessions()::text"),
              ElementsAre(ElementsAre("10", "1")));
  for (const char* unit : {"day", "week", "month"}) {
    EXPECT_THAT(Rows(std::string("SELECT r_date = date_trunc('") + unit +
                     "', now()), r_tokens::text "
                     "FROM nalu.get_usage_summary('" +
                     unit + "')"),
                ElementsAre(ElementsAre("t", "10")))
        << unit;
  }
  EXPECT_THAT(Rows("SELECT r_date = date_trunc('day', now()), r_tokens::text "
                   "FROM nalu.get_usage_summary_today()"),
              ElementsAre(ElementsAre("t", "10")));
  EXPECT_FALSE(db_->Query("SELECT * FROM nalu.get_usage_summary('fortnight')").ok());
}

TEST_F(SummaryTest, SessionEdges) {
  struct Case {
    const char* name;
    std::vector<Ping> pings;
    std::vector<Session> want;
    std::vector<int64_t> features = {1, 2};
    std::vector<int64_t> costs = {1, 2};
    // The token duration stays at 5 minutes in each case. With 12 minutes here, a gap of 700
    // seconds does not split: the interval start goes 0, 300, 600 seconds and the session end 600,
    // then 900, for three charges of 1.
    int64_t idle = 5 * kMinute;
  } cases[] = {
      {"gaps of exactly the idle and token duration keep one session",
       {{"c", "a", 0, 1}, {"c", "a", 5 * kMinute, 1}, {"c", "a", 10 * kMinute, 1}},
       {{1, "c", "a", 1, 2, 0, 10 * kMinute}}},
      {"a ping exactly one token duration after the start stays in the interval",
       {{"c", "a", 0, 1}, {"c", "a", 5 * kMinute, 2}},
       {{1, "c", "a", 3, 3, 0, 5 * kMinute}}},
      {"a gap of 5:30 splits the session",
       {{"c", "a", 0, 1}, {"c", "a", 330 * kSecond, 1}},
       {{1, "c", "a", 1, 1, 0, 0}, {2, "c", "a", 1, 1, 330 * kSecond, 0}}},
      {"one microsecond over the idle duration splits the session",
       {{"c", "a", 0, 2}, {"c", "a", 5 * kMinute + 1, 2}},
       {{1, "c", "a", 2, 2, 0, 0}, {2, "c", "a", 2, 2, 5 * kMinute + 1, 0}}},
      {"mask 0 pings alone make a session of cost 0",
       {{"c", "a", 0, 0}, {"c", "a", kMinute, 0}},
       {{1, "c", "a", 0, 0, 0, kMinute}}},
      {"a mask 0 ping extends a session without cost",
       {{"c", "a", 0, 1}, {"c", "a", 4 * kMinute, 0}},
       {{1, "c", "a", 1, 1, 0, 4 * kMinute}}},
      {"an entry of value 3 is charged once for bit 1, bit 2 or both",
       {{"c", "a", 0, 1}, {"c", "b", 0, 2}, {"c", "c", 0, 3}, {"c", "d", 0, 4}},
       {{1, "c", "a", 1, 7, 0, 0},
        {2, "c", "b", 2, 7, 0, 0},
        {3, "c", "c", 3, 7, 0, 0},
        {4, "c", "d", 4, 0, 0, 0}},
       {3},
       {7}},
      {"a new interval holds the session to its end plus the idle duration",
       {{"c", "a", 0, 1},
        {"c", "a", 4 * kMinute, 1},
        {"c", "a", 6 * kMinute, 2},
        {"c", "a", 15 * kMinute, 1}},
       {{1, "c", "a", 1, 7, 0, 15 * kMinute}}},
      {"silence past the new interval's end plus idle splits the session",
       {{"c", "a", 0, 1},
        {"c", "a", 4 * kMinute, 1},
        {"c", "a", 6 * kMinute, 2},
        {"c", "a", 15 * kMinute + 1, 1}},
       {{1, "c", "a", 2, 5, 0, 10 * kMinute}, {2, "c", "a", 1, 1, 15 * kMinute + 1, 0}}},
      {"the interval start moves one token duration per ping, however long the gap",
       {{"c", "a", 0, 1}, {"c", "a", 700 * kSecond, 1}, {"c", "a", 800 * kSecond, 1}},
       {{1, "c", "a", 1, 3, 0, 15 * kMinute}},
       {1, 2},
       {1, 2},
       12 * kMinute},
      {"instances of equal name in two clusters are separate",
       {{"c1", "a", 0, 1}, {"c2", "a", kMinute, 1}},
       {{1, "c1", "a", 1, 1, 0, 0}, {2, "c2", "a", 1, 1, kMinute, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the pings need clearing between cases, because Update rebuilds the summary.
    Exec("TRUNCATE nalu.session_features");
    Insert(c.pings);
    Status s = Update(c.features, c.costs, 5 * kMinute, c.idle);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_THAT(Sessions(), ElementsAreArray(c.want));
  }
}

TEST_F(SummaryTest, NoPingsGiveEmptyResults) {
  Status s = Update({1, 2}, {1, 2});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_THAT(Sessions(), IsEmpty());
  // With no sessions the token total is NULL while the active count is 0, and the usage functions
  // return no row instead of a zero total.
  EXPECT_THAT(Rows("SELECT nalu.get_num_used_tokens()::text, nalu.num_active_sessions()::text"),
              ElementsAre(ElementsAre("NULL", "0")));
  EXPECT_THAT(Rows("SELECT * FROM nalu.get_usage_summary('day')"), IsEmpty());
  EXPECT_THAT(Rows("SELECT * FROM nalu.get_usage_summary_today()"), IsEmpty());
}

// A failing computation leaves the previous result in place.
TEST_F(SummaryTest, BadCostTablesFailAndKeepThePreviousResult) {
  Insert({{"c", "a", 0, 2}});
  ASSERT_TRUE(Update({1, 2}, {1, 2}).ok());
  const std::vector<Session> before = {{1, "c", "a", 2, 2, 0, 0}};
  struct Case {
    const char* name;
    std::vector<int64_t> features, costs;
  } cases[] = {
      {"empty cost table", {}, {}},
      {"costs shorter than features", {1, 2}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Update(c.features, c.costs).ok());
    EXPECT_THAT(Sessions(), ElementsAreArray(before));
  }
  // Without pings no cost is ever computed, so the empty table passes.
  Exec("TRUNCATE nalu.session_features");
  EXPECT_TRUE(Update({}, {}).ok());
}

// An entry's cost is added once when its AND with the feature set is above zero: 3 against {1,2}
// gives 1 + 2, and 1 or 3 against {3} gives 7. For -1, entry 1 is charged but the sign-bit entry
// gives a negative AND, so the sum is 1, not 6.
TEST_F(SummaryTest, FeatureCosts) {
  struct Case {
    const char* feature;
    const char* features;
    const char* costs;
    const char* want;
  } cases[] = {
      {"3", "{1,2}", "{1,2}", "3"},
      {"4", "{1,2}", "{1,2}", "0"},
      {"1", "{3}", "{7}", "7"},
      {"3", "{3}", "{7}", "7"},
      {"0", "{1,2}", "{1,2}", "0"},
      // The AND is taken as a signed number: bit 63 alone is negative.
      {"-9223372036854775808", "{-9223372036854775808}", "{5}", "0"},
      {"-1", "{1,-9223372036854775808}", "{1,5}", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Rows(std::string("SELECT nalu.feature_costs(") + c.feature + ", '" + c.features +
                     "', '" + c.costs + "')::text"),
                ElementsAre(ElementsAre(c.want)))
        << c.feature << " " << c.features;
  }
  EXPECT_FALSE(db_->Query("SELECT nalu.feature_costs(1, '{}', '{}')").ok());
}

TEST_F(SummaryTest, GrantTotalsPerFeature) {
  // The later inserts refer to the license, features and grants by number, so they rely on ids
  // starting at 1 and on this order of statements.
  Exec(R"(
      INSERT INTO nalu.license (license_id, product_id) VALUES ('L', 'P');
      INSERT INTO nalu.checked_features (feature_name, license_id) VALUES ('f1', 1), ('f2', 1), ('f3', 1);
      INSERT INTO nalu.grants (checkout_time, checkin_time, feature_id, resource_id, cluster_id) VALUES
          (now() - interval '2 hours', now() - interval '1 hour', 1, '', ''),
          (now() - interval '2 hours', now() + interval '1 hour', 1, '', ''),
          (NULL, NULL, 2, '', '');
      INSERT INTO nalu.usages (start_time, end_time, grant_id, resource_id, content_type) VALUES
          (now(), now(), 1, '', ''), (now(), now(), 2, '', ''), (now(), now(), 2, '', '');
      SELECT nalu.update_usages_summary();)");
  // f1 has two checkouts, one check-in already past (the other lies an hour ahead) and 1 + 2
  // usages. The grant of f2 has no times and counts as 0; f3 has no grant and gets no row.
  EXPECT_THAT(Rows("SELECT feature_name, total_checkouts::text, total_checkins::text, "
                   "used_checkouts::text FROM nalu.usages_view ORDER BY feature_name"),
              ElementsAre(ElementsAre("f1", "2", "1", "3"), ElementsAre("f2", "0", "0", "0")));

  // A grant without a feature row cannot be named: the computation fails
  // and the previous totals stay.
  for (const char* feature_id : {"NULL", "99"}) {
    Exec(std::string("INSERT INTO nalu.grants (checkout_time, feature_id, resource_id, cluster_id) "
                     "VALUES (now(), ") +
         feature_id + ", '', '')");
    auto failed = db_->Query("SELECT nalu.update_usages_summary()");
    ASSERT_FALSE(failed.ok()) << feature_id;
    // 23502 is PostgreSQL's not-null violation: a NULL id and the unmatched 99 both end in it.
    EXPECT_EQ(failed.error().sqlstate(), "23502");
    EXPECT_THAT(Rows("SELECT count(*)::text FROM nalu.usages_view"), ElementsAre(ElementsAre("2")));
    Exec("DELETE FROM nalu.grants WHERE feature_id IS NULL OR feature_id = 99");
  }
}

// An independent model of the session computation.
std::vector<Session> Model(std::vector<Ping> pings, const std::vector<int64_t>& features,
                           const std::vector<int64_t>& costs, int64_t token, int64_t idle) {
  // Brings each instance's pings together in time order, so the loop needs only one open session,
  // and fixes the order in which ids are given out.
  std::stable_sort(pings.begin(), pings.end(), [](const Ping& a, const Ping& b) {
    return std::tie(a.cluster, a.instance, a.offset) < std::tie(b.cluster, b.instance, b.offset);
  });
  auto price = [&](int64_t set) {
    int64_t sum = 0;
    for (size_t i = 0; i < features.size(); ++i) {
      if ((set & features[i]) > 0) sum += costs[i];
    }
    return sum;
  };
  std::vector<Session> out;
  const Ping* cur = nullptr;
  // `interval` is the start of the current token interval, `last` the session end so far, `set`
  // the features seen in this interval and `cost` the sum of the closed intervals.
  int64_t start = 0, interval = 0, last = 0, set = 0, cost = 0;
  // The open interval has not been charged yet, so it is priced here; a session of a single ping
  // gets its whole cost this way.
  auto close = [&] {
    cost += price(set);
    out.push_back({static_cast<int64_t>(out.size()) + 1, cur->cluster, cur->instance, set, cost,
                   start, last - start});
  };
  for (const Ping& p : pings) {
    // `last` may lie after the ping; the gap is then negative and counts as within the idle
    // duration.
    if (cur && p.cluster == cur->cluster && p.instance == cur->instance &&
        p.offset - last <= idle) {
      if (p.offset - interval > token) {
        // The ping that passes the interval's end is charged in both intervals: it joins the old
        // set before pricing and then starts the new set alone.
        set |= p.mask;
        cost += price(set);
        // Moves by one token duration, not up to the ping, so after a long gap the next ping may
        // move it again.
        interval += token;
        last = interval + token;
        set = p.mask;
      } else {
        // This can move the end backwards: a ping at 6 minutes may set it to 10, and one at 8 then
        // sets it to 8.
        last = p.offset;
        set |= p.mask;
      }
      continue;
    }
    if (cur) close();
    cur = &p;
    start = interval = last = p.offset;
    set = p.mask;
    cost = 0;
  }
  if (cur) close();
  return out;
}

// Random pings over many instances, with exact 5- and 10-minute gaps,
// mask 0 and equal times (equal times repeat the mask, so their order,
// which the database leaves open, cannot change the result).
TEST_F(SummaryTest, MatchesModelOnRandomPings) {
  // The seed differs on each run and is printed with a failure; putting that value here repeats
  // the same pings.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };

  std::vector<int64_t> features, costs;
  for (int i = 0; i < 5; ++i) {
    features.push_back(uniform(1, 255));
    costs.push_back(uniform(1, 50));
  }
  std::vector<Ping> pings;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 40; ++i) {
      std::string instance = "i" + std::to_string(10 + i);
      int64_t t = uniform(0, 1000) * kSecond;
      int64_t mask = 0;
      for (int64_t n = uniform(1, 60); n > 0; --n) {
        switch (uniform(0, 9)) {
          case 0:
            break;  // equal time, same mask
          case 1:
            t += 5 * kMinute;
            mask = uniform(0, 255);
            break;
          case 2:
            // Ten minutes always starts a new session here, since a ping that moves the interval
            // puts the end less than 5 minutes ahead of itself.
            t += 10 * kMinute;
            mask = uniform(0, 255);
            break;
          case 3:
            // Splits after an ordinary ping, but can continue a session whose end was moved ahead.
            t += 5 * kMinute + 1;
            mask = uniform(0, 255);
            break;
          case 4:
            t += uniform(301, 900) * kSecond;
            mask = uniform(0, 255);
            break;
          case 5:
            t += uniform(1, 3600) * kMinute;
            mask = uniform(0, 255);
            break;
          default:
            // At least 1 microsecond, so the times differ, and at most 5 minutes, so the session
            // goes on.
            t += uniform(1, 300 * kSecond);
            mask = uniform(0, 9) == 0 ? 0 : uniform(1, 255);
        }
        pings.push_back({"c" + std::to_string(c), instance, t, mask});
      }
    }
  }
  Insert(pings);
  Status s = Update(features, costs);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The two durations repeat the defaults of Update and must change together with them.
  std::vector<Session> want = Model(pings, features, costs, 5 * kMinute, 5 * kMinute);
  EXPECT_THAT(Sessions(), ElementsAreArray(want)) << pings.size() << " pings";
}

}  // namespace
}  // namespace nalu::storage
