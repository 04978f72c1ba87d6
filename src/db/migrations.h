// The schema as numbered migrations, recorded in the database itself.
//
// Each embedded schema file "NNN_name.sql" is migration NNN. A database
// records every migration it has had in schema_migrations (version, name,
// applied_at); ApplyMigrations brings it up to the newest this program
// knows. To change the schema, add the next number: one file in
// src/db/schema/ when both engines run the same text, else a pair of the
// same name in src/db/sqlite/schema/ and src/db/postgres/schema/, listed in
// SCHEMA_FILES. A file that any database may have had is never edited. A
// migration runs once, so it may alter tables, move data and drop what is
// no longer used.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/schema_files.h"

namespace db {

struct Migration {
  int64_t version = 0;
  std::string_view name;  // the file's name without its number and ".sql": "inbox"
  std::string_view text;  // the statements, run inside the migrations' transaction
};

// The engine's migrations, in order of version.
const std::vector<Migration>& Migrations(Engine engine);

// The migrations that programs made before migrations were recorded ran
// on every opening (all of them idempotent): a database that has their
// tables and indexes but no record of them had exactly these.
inline constexpr int64_t kUnrecordedVersion = 11;

// Brings the database up to the newest migration. An up-to-date database
// costs one read and no lock. Otherwise, under the writers' lock and in one
// transaction: the version is read again (another process may have just
// migrated), then each missing migration runs with its record. A database
// made before migrations were recorded is recognised by its objects and
// only stamped. A database whose recorded version is newer than this
// program's is refused and left as it is.
Status ApplyMigrations(Db& db);

}  // namespace db
