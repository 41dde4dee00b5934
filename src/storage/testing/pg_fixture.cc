/*
 * Puts a fresh TestDatabase into db_ after clearing the old one, so a skip or failure leaves it
 * null and Ready() false.
 */
#include "storage/testing/pg_fixture.h"

#include <cstdlib>

namespace nalu::storage::testing {

void PgTest::SetUp() {
  db_.reset();
  const char* dsn = std::getenv("PG_TEST_DSN");
  if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "PG_TEST_DSN is not set";
  auto db = TestDatabase::Create();
  ASSERT_TRUE(db.ok()) << db.error().message();
  db_ = std::move(*db);
}

}  // namespace nalu::storage::testing
