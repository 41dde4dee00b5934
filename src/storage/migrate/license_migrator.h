// The migration engine bound to the service's schema "nalu", its built-in
// migration files and the legacy test on nalu.session_features.
//
// Blocking calls; one caller at a time (see BaseMigrator).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/migrate/base_migrator.h"

namespace nalu::migrate {

inline constexpr std::string_view kLicenseSchema = "nalu";
inline constexpr std::string_view kLegacyTable = "session_features";

// The newest version among the built-in migration files: the schema version
// this build migrates to.
int64_t NewestBuiltInVersion();

class LicenseMigrator {
 public:
  // The engine over the built-in files, with the role names and connection
  // strings of `config` (see BaseMigrator::New).
  static Result<std::unique_ptr<LicenseMigrator>> New(const Context& ctx, DBConfig config);
  // The engine over another tree with a directory "files" (tests).
  static Result<std::unique_ptr<LicenseMigrator>> New(const Context& ctx, const EmbeddedFS& files,
                                                      DBConfig config);

  // Records the initial version when none is, then applies the missing files.
  Status Migrate();
  Result<bool> HasLatestVersion() { return bm_->HasLatestVersion(); }
  Status Close() { return bm_->Close(); }

  BaseMigrator& base() { return *bm_; }

 private:
  explicit LicenseMigrator(std::unique_ptr<BaseMigrator> bm) : bm_(std::move(bm)) {}
  std::unique_ptr<BaseMigrator> bm_;
};

}  // namespace nalu::migrate
