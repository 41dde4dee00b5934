/*
 * Builds an engine over the built-in migration files, runs only the steps that the two versions
 * call for, and reports the first error.
 */
#include "storage/testing/apply_migrations.h"

#include "storage/migrate/base_migrator.h"
#include "storage/migrations/migration_files.h"
#include "util/context.h"

namespace nalu::storage::testing {
Status ApplyMigrations(TestDatabase& db, uint32_t from, uint32_t to, std::string_view admin_user,
                       std::string_view runtime_user) {
  auto migrator = migrate::BaseMigrator::New(Context::Background(), MigrationFiles(), "nalu",
                                             {.Enabled = true,
                                              .AdminConnectionString = db.uri(),
                                              .RuntimeConnectionString = "",
                                              .AdminUser = std::string(admin_user),
                                              .RuntimeUser = std::string(runtime_user)});
  if (!migrator.ok()) return migrator.error();
  Status s;
  // `from` is not passed to the engine; it only decides whether version 0 is recorded and whether
  // there is anything to run.
  if (from == 0) s = (*migrator)->Force(0);
  if (s.ok() && to > from) s = (*migrator)->MigrateTo(to);
  // Closing comes before the error check, so it also happens after a failed step.
  Status closed = (*migrator)->Close();
  if (!s.ok()) return s;
  return closed;
}

}  // namespace nalu::storage::testing
