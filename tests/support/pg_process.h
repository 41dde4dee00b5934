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

// SQL that makes the database note, in public.update_log (column `at`,
// Unix seconds by the database's clock), the moment each summary update
// completes: the grant report is rebuilt whole as its last step.
inline constexpr const char* kUpdateLogSQL = R"sql(
  CREATE TABLE public.update_log (at double precision);
  CREATE FUNCTION public.note_update() RETURNS trigger LANGUAGE plpgsql AS $$
  BEGIN
    INSERT INTO public.update_log VALUES (extract(epoch FROM clock_timestamp()));
    RETURN NULL;
  END $$;
  CREATE TRIGGER note_update AFTER TRUNCATE ON nalu.usages_summary
    FOR EACH STATEMENT EXECUTE FUNCTION public.note_update();)sql";

class PgProcessTest : public storage::testing::PgTest {
 protected:
  // DatabaseEnv of this test's database.
  std::map<std::string, std::string> EnvWithDatabase() const { return DatabaseEnv(*db_); }
};

}  // namespace nalu::testing
