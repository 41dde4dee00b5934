// Applies the embedded migration files to a test database without the
// migration engine: each file is rendered by plain text replacement of the
// role placeholders and run as one text. Used by the schema and summary
// tests to bring a database to a chosen version (also an intermediate one,
// to put old-format rows in before later steps run). Not thread-safe (uses
// the database's one connection).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/testing/test_database.h"
#include "util/result.h"

namespace nalu::storage::testing {

// The text of a migration file with the role names filled in: the block
// between "{{ if .RuntimeUser }}" and "{{ end }}" kept only for a non-empty
// runtime role. Fails on any other template action.
Result<std::string> RenderMigration(std::string_view text, std::string_view admin_user,
                                    std::string_view runtime_user);

// Runs the files of versions from+1 .. to, in order, as `admin_user`'s
// templates (the connection itself stays the test superuser's).
Status ApplyMigrations(TestDatabase& db, uint32_t from, uint32_t to, std::string_view admin_user,
                       std::string_view runtime_user = "");

}  // namespace nalu::storage::testing
