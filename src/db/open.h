// Opening the shared database: parent directories, the connection settings
// and the embedded schema.
#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace db {

// Milliseconds a statement waits for another process's lock before failing.
inline constexpr int kBusyTimeoutMs = 5000;

Status EnsureParentDir(std::string_view db_path);
Status ApplyPragmas(Db& db);
Result<Db> Open(std::string_view db_path);
Status ApplyMigrations(Db& db);
// Open, then ApplyMigrations: how every command opens the shared database.
Result<Db> OpenDatabase(std::string_view db_path);

}  // namespace db
