// The service's schema migration files, built into the executable.
//
// The tree holds "files/0_init.up.sql" ... "files/13_runtime_least_privilege.up.sql",
// each a text template over the administrative and runtime role names. The
// tree is immutable and safe for concurrent use.
#pragma once

#include "util/embedded_fs.h"

namespace nalu::storage {

// The embedded tree with the directory "files" of migration files.
const EmbeddedFS& MigrationFiles();

}  // namespace nalu::storage
