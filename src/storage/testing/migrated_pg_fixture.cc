/*
 * Gives tests a database already at the newest schema version and opens license databases on it,
 * turning a failed open into a test failure and a null pointer.
 */
#include "storage/testing/migrated_pg_fixture.h"

#include <string>

#include "storage/testing/apply_migrations.h"
#include "util/context.h"

namespace nalu::storage::testing {

void MigratedPgTest::SetUp() {
  PgTest::SetUp();
  if (!Ready()) return;
  Status s = ApplyMigrations(*db_, 0, kNewestVersion, db_->user());
  ASSERT_TRUE(s.ok()) << s.error().message();
}

std::unique_ptr<pg::LicenseDB> MigratedPgTest::OpenLicenseDB(std::string_view extra,
                                                             size_t workers) {
  std::string uri = db_->uri();
  // Extra parameters start the query string or extend it: "a=1" becomes "?a=1" or "&a=1".
  if (!extra.empty()) uri += (uri.find('?') == std::string::npos ? "?" : "&") + std::string(extra);
  auto ldb = pg::NewLicenseDB(Context::Background(), uri, cancels_, workers);
  EXPECT_TRUE(ldb.ok()) << ldb.error().message();
  return ldb.ok() ? std::move(*ldb) : nullptr;
}

}  // namespace nalu::storage::testing
