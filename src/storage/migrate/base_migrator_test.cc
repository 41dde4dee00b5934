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

// Every reader of migration file names (the runner, the migrator, the newest
// built-in version) gets its version from these two.
TEST(MigrationVersionTest, FileNamesAndTheirVersions) {
  struct Case {
    const char* name;
    const char* digits;  // nullptr: the name is not a migration file
    const char* error;   // nullptr: the digits parse
    uint32_t version;
  };
  const Case cases[] = {
      {"12_incremental_summary.up.sql", "12", nullptr, 12},
      {"0_init.up.sql", "0", nullptr, 0},
      {"007_x.up.sql", "007", nullptr, 7},
      {"4294967295_last.up.sql", "4294967295", nullptr, 4294967295u},
      {"4294967296_over.up.sql", "4294967296", "parsing \"4294967296\": value out of range", 0},
      {"12_x.down.sql", nullptr, nullptr, 0},
      {"x_12.up.sql", nullptr, nullptr, 0},
      {"12_.up.sql", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto digits = MigrationFileDigits(c.name);
    if (c.digits == nullptr) {
      EXPECT_FALSE(digits.has_value());
      continue;
    }
    ASSERT_TRUE(digits.has_value());
    EXPECT_EQ(*digits, c.digits);
    auto v = ParseMigrationVersion(*digits);
    if (c.error != nullptr) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    } else {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, c.version);
    }
  }
}

}  // namespace
}  // namespace nalu::migrate
