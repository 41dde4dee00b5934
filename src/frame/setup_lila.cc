#include "frame/setup_lila.h"

#include "frame/database_setup.h"

namespace nalu::frame {

Result<std::shared_ptr<usage::Lila>> SetupLila(const Options& options) {
  DatabaseOptions db;
  db.connection_string = options.postgres.String();
  db.runtime_user = options.postgres.runtime_user;
  db.runtime_password = options.postgres.runtime_password;
  db.migrate = options.migrate;
  auto settings = PrepareDatabase(db);
  if (!settings.ok()) return settings.error();
  // The storage and the backend over `settings->service_connection_string`
  // are not built yet: no endpoint needs them so far.
  return std::shared_ptr<usage::Lila>();
}

}  // namespace nalu::frame
