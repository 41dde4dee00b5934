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
  auto ldb =
      pg::NewLicenseDB(Context::Background(), db_->uri() + std::string(extra), cancels_, workers);
  EXPECT_TRUE(ldb.ok()) << ldb.error().message();
  return ldb.ok() ? std::move(*ldb) : nullptr;
}

}  // namespace nalu::storage::testing
