#include "frame/database_setup.h"

#include <boost/url.hpp>

#include "storage/migrate/license_migrator.h"
#include "util/context.h"
#include "util/format.h"

namespace nalu::frame {

Result<DatabaseSettings> PrepareDatabase(const DatabaseOptions& options) {
  auto parsed = boost::urls::parse_uri_reference(options.connection_string);
  if (!parsed) {
    // The parser's message names the fault, never the input text.
    return Errorf("failed to parse connection string: %v",
                  Error(parsed.error().message(), ErrorKind::kInvalidInput));
  }
  boost::urls::url admin_url(*parsed);
  if (options.connect_timeout > std::chrono::nanoseconds(0)) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(options.connect_timeout).count();
    admin_url.params().set("connect_timeout", std::to_string(secs));
  }
  admin_url.normalize();
  DatabaseSettings settings;
  settings.admin_connection_string = std::string(admin_url.buffer());
  std::string admin_user = admin_url.has_userinfo() ? std::string(admin_url.user()) : std::string();

  const bool has_user = !options.runtime_user.empty();
  const bool has_password = !options.runtime_password.empty();
  if (!has_user && has_password)
    return Error("runtime user options is required", ErrorKind::kInvalidInput);
  if (has_user && !has_password)
    return Error("runtime password option is required", ErrorKind::kInvalidInput);
  if (has_user) {
    boost::urls::url service_url = admin_url;
    service_url.set_user(options.runtime_user);
    service_url.set_password(options.runtime_password);
    settings.service_connection_string = std::string(service_url.buffer());
  } else {
    settings.service_connection_string = settings.admin_connection_string;
  }

  auto migrator = migrate::LicenseMigrator::New(
      Context::Background(), {.Enabled = false,
                              .AdminConnectionString = settings.admin_connection_string,
                              .RuntimeConnectionString = "",
                              .AdminUser = admin_user,
                              .RuntimeUser = options.runtime_user});
  if (!migrator.ok()) return Errorf("failed to initalize migrator: %w", migrator.error());
  // Every way out closes the migrator; its close error is of no interest.
  struct Closer {
    migrate::LicenseMigrator* m;
    ~Closer() { (void)m->Close(); }
  } closer{migrator->get()};

  if (options.migrate) {
    if (auto st = (*migrator)->Migrate(); !st.ok())
      return Errorf("failed to migrate license database: %w", st.error());
  }
  auto latest = (*migrator)->HasLatestVersion();
  if (!latest.ok())
    return Errorf("failed to check if license database has latest version: %w", latest.error());
  if (!*latest)
    return Error("license database does not have latest version, migration is necessary");
  return settings;
}

}  // namespace nalu::frame
