#include "storage/migrate/license_migrator.h"

#include "storage/migrations/migration_files.h"
#include "util/format.h"

namespace nalu::migrate {

Result<std::unique_ptr<LicenseMigrator>> LicenseMigrator::New(const Context& ctx, bool enabled,
                                                              std::string admin_conn_string,
                                                              std::string runtime_conn_string,
                                                              std::string admin_user, std::string runtime_user) {
  return New(ctx, storage::MigrationFiles(), enabled, std::move(admin_conn_string), std::move(runtime_conn_string),
             std::move(admin_user), std::move(runtime_user));
}

Result<std::unique_ptr<LicenseMigrator>> LicenseMigrator::New(const Context& ctx, const EmbeddedFS& files,
                                                              bool enabled, std::string admin_conn_string,
                                                              std::string runtime_conn_string,
                                                              std::string admin_user, std::string runtime_user) {
  auto bm = BaseMigrator::New(ctx, files, std::string(kLicenseSchema), enabled, std::move(admin_conn_string),
                              std::move(runtime_conn_string), std::move(admin_user), std::move(runtime_user));
  if (!bm.ok()) return Errorf("failed to create base migrator: %w", bm.error());
  return std::unique_ptr<LicenseMigrator>(new LicenseMigrator(std::move(*bm)));
}

Status LicenseMigrator::Migrate() {
  if (auto st = bm_->InitializeVersioning(kLicenseSchema, kLegacyTable); !st.ok()) return st;
  return bm_->Migrate(log::Logger::WithFields(false, "migrate-license", ""));
}

}  // namespace nalu::migrate
