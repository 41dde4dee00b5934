// Brings a test database to a chosen migration version through the
// migration engine (also to an intermediate version, so that tests can put
// old-format rows in before later steps run). The engine connects with the
// test superuser and renders the files with the given role names.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/testing/test_database.h"
#include "util/result.h"

namespace nalu::storage::testing {

// The newest version of the built-in migration files.
inline constexpr uint32_t kNewestVersion = 15;

// Applies the files of versions from+1 .. to, in order, with `admin_user`
// and `runtime_user` as the template's roles (version 0 is recorded first
// when `from` is 0).
Status ApplyMigrations(TestDatabase& db, uint32_t from, uint32_t to, std::string_view admin_user,
                       std::string_view runtime_user = "");

}  // namespace nalu::storage::testing
