/*
 * Lays one database's connection string over the minimal base environment that a server child
 * gets.
 */
#include "support/pg_process.h"

#include "support/server_process.h"

namespace nalu::testing {

std::map<std::string, std::string> DatabaseEnv(const storage::testing::TestDatabase& db) {
  auto env = BaseEnv();
  env["POSTGRES_CONNECTION_STRING"] = db.uri();
  return env;
}

}  // namespace nalu::testing
