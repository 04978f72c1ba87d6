// Opening the shared database: the engine its location names, the
// connection settings, and the engine's migrations (db/migrations.h).
#pragma once

#include <string>
#include <string_view>

#include "db/db.h"
#include "db/migrations.h"
#include "db/target.h"

namespace db {

// Opens the database at `location` without touching its schema. `program`
// names the connecting program to a server ("inbox", "vantry").
Result<Db> Open(std::string_view location, std::string_view program = "");
// Open, then ApplyMigrations: how every command opens the shared database.
Result<Db> OpenDatabase(std::string_view location, std::string_view program = "");

}  // namespace db
