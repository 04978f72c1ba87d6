#include "db/open.h"

#include "db/postgres/postgres.h"
#include "db/sqlite/sqlite.h"

namespace db {

Result<Db> Open(std::string_view location, std::string_view program) {
  if (IsServerLocation(location)) return OpenPostgres(location, program);
  return OpenSqlite(location);
}

Result<Db> OpenDatabase(std::string_view location, std::string_view program) {
  TRY_ASSIGN(Db db, Open(location, program));
  TRY(ApplyMigrations(db));  // the connection closes on return
  return db;
}

}  // namespace db
