// Opening the shared database: the engine its location names, the
// connection settings, and the engine's embedded schema.
#pragma once

#include <string>
#include <string_view>

#include "db/db.h"
#include "db/target.h"

namespace db {

// Opens the database at `location` without touching its schema. `program`
// names the connecting program to a server ("inbox", "vantry").
Result<Db> Open(std::string_view location, std::string_view program = "");
// Creates what the engine's schema files create, in one transaction, unless
// every table and index of them is already there (then nothing is written
// and no writer's turn is awaited).
Status ApplyMigrations(Db& db);
// Open, then ApplyMigrations: how every command opens the shared database.
Result<Db> OpenDatabase(std::string_view location, std::string_view program = "");

}  // namespace db
