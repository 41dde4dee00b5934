// The pool's settings read from the connection string, and the share of
// streams: pure parsing and arithmetic, no server needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "storage/pg/cancel_sender.h"
#include "storage/pg/license_db.h"
#include "storage/pg/pool.h"

namespace nalu::pg {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The worker count matters only when the string has no pool_max_conns: 2 workers give max(4, 2) =
// 4 and 12 give 12. A setting wins in both directions, so 7 holds against 12 workers and 2 stays
// below the usual floor of 4.
TEST(PoolConfigTest, SizeFromTheConnectionStringOrTheWorkers) {
  struct Case {
    const char* conn;
    size_t workers;
    size_t max;
    const char* rest;
  };
  // Removing the setting must take exactly one separator with it: as first parameter it leaves the
  // `?` for sslmode, as last it takes the `&` before it, and between key=value pairs one space
  // remains.
  const Case cases[] = {
      {"postgresql://u:pw@h:5/db?sslmode=disable", 2, 4,
       "postgresql://u:pw@h:5/db?sslmode=disable"},
      {"postgresql://u:pw@h:5/db?sslmode=disable", 12, 12,
       "postgresql://u:pw@h:5/db?sslmode=disable"},
      {"postgresql://u@h/db?pool_max_conns=7&sslmode=disable", 12, 7,
       "postgresql://u@h/db?sslmode=disable"},
      {"postgresql://u@h/db?sslmode=disable&pool_max_conns=2", 1, 2,
       "postgresql://u@h/db?sslmode=disable"},
      {"host=h pool_max_conns=9 dbname=x", 1, 9, "host=h dbname=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conn);
    auto cfg = ParsePoolConfig(c.conn, c.workers);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->max_conns, c.max);
    EXPECT_EQ(cfg->conn_string, c.rest);
  }
  // Declared before `bad` so that it is destroyed after it, as a pool must not outlive its
  // CancelSender.
  CancelSender cancels;
  // Goes through NewLicenseDB because the prefix "failed to parse connection string: " is added
  // there; ParsePoolConfig alone returns the bare message, as the time-out test below shows.
  auto bad = NewLicenseDB(Context::Background(),
                          "postgresql://u:s3cretPassw0rd@h/db?pool_max_conns=x", cancels);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "failed to parse connection string: cannot parse `x` as pool_max_conns");
  // Here libpq rejects the unknown key `bogus`. Its wording is not pinned, only the prefix and the
  // absence of the password.
  bad = NewLicenseDB(Context::Background(), "host=h password=s3cretPassw0rd bogus=1", cancels);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("failed to parse connection string: "));
  EXPECT_THAT(bad.error().message(), ::testing::Not(HasSubstr("s3cretPassw0rd")));
}

TEST(PoolConfigTest, ConnectTimeoutFromTheConnectionString) {
  using std::chrono::seconds;
  struct Case {
    const char* conn;
    std::chrono::nanoseconds want;  // 0: no limit
  };
  const Case cases[] = {
      {"postgresql://u@h/db?sslmode=disable", seconds(0)},
      {"postgresql://u@h/db?connect_timeout=7&sslmode=disable", seconds(7)},
      {"host=h connect_timeout=3", seconds(3)},
      {"postgresql://u@h/db?connect_timeout=0", seconds(0)},
      {"postgresql://u@h/db?connect_timeout=-4", seconds(0)},
  };
  for (const Case& c : cases) {
    auto cfg = ParsePoolConfig(c.conn);
    ASSERT_TRUE(cfg.ok()) << c.conn << ": " << cfg.error().message();
    EXPECT_EQ(cfg->limits.connect_timeout, c.want) << c.conn;
    // libpq reads the setting itself too: it stays in the string.
    EXPECT_EQ(cfg->conn_string, c.conn);
  }
  auto bad = ParsePoolConfig("postgresql://u@h/db?connect_timeout=soon");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cannot parse `soon` as connect_timeout");
}

// Without a setting, streams get half the pool, at least one.
TEST(PoolLimitTest, StreamShareDefaultsToHalfThePool) {
  struct Case {
    size_t max_conns, setting, limit;
  };
  // Integer division rounds down, so 5 gives 2; 1 / 2 = 0 is raised to 1, since a limit of 0 would
  // let no stream run. A setting of 9 is cut to the 4 connections there are.
  const Case cases[] = {{4, 0, 2}, {5, 0, 2}, {1, 0, 1}, {2, 0, 1}, {8, 3, 3}, {4, 9, 4}};
  CancelSender cancels;
  for (const Case& c : cases) {
    PoolConfig config;
    config.max_conns = c.max_conns;
    config.max_stream_conns = c.setting;
    EXPECT_EQ(Pool::Create(config, cancels)->stream_limit(), c.limit)
        << c.max_conns << " " << c.setting;
  }
}

}  // namespace
}  // namespace nalu::pg
