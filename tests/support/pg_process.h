// Process tests against a real PostgreSQL: the server child's environment
// for a test database, and the fixture of tests that start the server
// against a database of their own (skipped without PG_TEST_DSN, see
// storage::testing::PgTest).
#pragma once

#include <map>
#include <string>

#include "storage/testing/pg_fixture.h"
#include "storage/testing/test_database.h"

namespace nalu::testing {

// BaseEnv() with POSTGRES_CONNECTION_STRING naming `db` (as its superuser).
std::map<std::string, std::string> DatabaseEnv(const storage::testing::TestDatabase& db);

class PgProcessTest : public storage::testing::PgTest {
 protected:
  // DatabaseEnv of this test's database.
  std::map<std::string, std::string> EnvWithDatabase() const { return DatabaseEnv(*db_); }
};

}  // namespace nalu::testing
