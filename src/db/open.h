// Opening the shared database: parent directories, the connection settings
// and the embedded schema. Callers run Open, then ApplyMigrations, and close
// the handle when the second fails.
#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace db {

// Milliseconds a statement waits for another process's lock before failing.
inline constexpr int kBusyTimeoutMs = 5000;

Status ensureParentDir(std::string_view db_path);
Status applyPragmas(Db& db);
Result<Db> Open(std::string_view db_path);
Status ApplyMigrations(Db& db);

}  // namespace db
