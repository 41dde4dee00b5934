// The fixture of tests that need the service's schema: a PgTest whose
// database is migrated to the newest version, owned by the test superuser,
// before each test.
//
//   class MyTest : public storage::testing::MigratedPgTest {};
//   TEST_F(MyTest, X) { auto ldb = OpenLicenseDB(); ... }
//
// A fixture that adds its own SetUp calls MigratedPgTest::SetUp() first and
// returns when `Ready()` is false.
#pragma once

#include <memory>
#include <string_view>
#include <thread>

#include "storage/pg/license_db.h"
#include "storage/testing/pg_fixture.h"

namespace nalu::storage::testing {

class MigratedPgTest : public PgTest {
 protected:
  // PgTest::SetUp, then every migration step (fails the test when one fails).
  void SetUp() override;

  // A pg::LicenseDB over the test database, with the query parameters
  // `extra` ("pool_max_conns=2") added to its URI, sending cancel requests
  // through cancels_. Fails the test and returns null when it cannot be
  // made.
  std::unique_ptr<pg::LicenseDB> OpenLicenseDB(
      std::string_view extra = "", size_t workers = std::thread::hardware_concurrency());
};

}  // namespace nalu::storage::testing
