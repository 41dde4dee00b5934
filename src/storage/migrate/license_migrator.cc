/*
 * Binds the general engine to one schema, one embedded file tree and one legacy table. Creation
 * wraps a BaseMigrator and prefixes its error; migrating settles the recorded version first and
 * then applies the files above it.
 */
#include "storage/migrate/license_migrator.h"

#include <algorithm>

#include "storage/migrate/runner.h"
#include "storage/migrations/migration_files.h"
#include "util/format.h"

namespace nalu::migrate {

int64_t NewestBuiltInVersion() {
  int64_t newest = 0;
  auto entries = storage::MigrationFiles().ReadDir("files");
  // An unreadable tree gives 0, just like a tree whose only version is 0; names that don't match
  // and versions past 32 bits are skipped.
  if (!entries.ok()) return newest;
  for (const auto& e : *entries) {
    auto digits = MigrationFileDigits(e.name);
    if (!digits) continue;
    auto v = ParseMigrationVersion(*digits);
    if (v.ok()) newest = std::max<int64_t>(newest, *v);
  }
  return newest;
}

Result<std::unique_ptr<LicenseMigrator>> LicenseMigrator::New(const Context& ctx, DBConfig config) {
  return New(ctx, storage::MigrationFiles(), std::move(config));
}

Result<std::unique_ptr<LicenseMigrator>> LicenseMigrator::New(const Context& ctx,
                                                              const EmbeddedFS& files,
                                                              DBConfig config) {
  auto bm = BaseMigrator::New(ctx, files, std::string(kLicenseSchema), std::move(config));
  if (!bm.ok()) return Errorf("failed to create base migrator: %w", bm.error());
  return std::unique_ptr<LicenseMigrator>(new LicenseMigrator(std::move(*bm)));
}

Status LicenseMigrator::Migrate() {
  // Must come first: a database that has the legacy table but no version gets 1 recorded, so file
  // 1 isn't run over it.
  if (auto st = bm_->InitializeVersioning(kLicenseSchema, kLegacyTable); !st.ok()) return st;
  return bm_->Migrate(log::Logger::WithFields(false, "migrate-license", ""));
}

}  // namespace nalu::migrate
