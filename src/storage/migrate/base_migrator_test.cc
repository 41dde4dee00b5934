#include "storage/migrate/base_migrator.h"

#include <gtest/gtest.h>

namespace nalu::migrate {
namespace {

// Role names reach GRANT and OWNER TO unquoted: only plain identifiers that
// name one ordinary role may pass.
TEST(RoleNameTest, PlainAndReservedNames) {
  struct Case {
    const char* name;
    bool plain;
    bool reserved;
  } cases[] = {
      {"naluvex", true, false},     {"_r1", true, false},         {"1r", false, false},
      {"Admin", false, false},      {"r-1", false, false},        {"", false, false},
      {"public", true, true},       {"none", true, true},         {"current_role", true, true},
      {"current_user", true, true}, {"session_user", true, true}, {"pg_monitor", true, true},
      {"pg_", true, true},          {"publicity", true, false},   {"my_pg_role", true, false},
      {"pgadmin", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlainIdentifier(c.name), c.plain) << c.name;
    EXPECT_EQ(IsReservedRoleName(c.name), c.reserved) << c.name;
  }
}

}  // namespace
}  // namespace nalu::migrate
