#include "db/open.h"

#include <cctype>
#include <vector>

#include "base/strings.h"
#include "db/postgres/postgres.h"
#include "db/schema_files.h"
#include "db/sqlite/sqlite.h"

namespace db {
namespace {

// The names of every table and index the engine's schema files create, read
// from their "IF NOT EXISTS <name>" clauses, once per process.
std::vector<std::string> ReadSchemaObjectNames(const std::vector<SchemaFile>& files) {
  std::vector<std::string> out;
  constexpr std::string_view kMarker = "IF NOT EXISTS ";
  for (const auto& file : files) {
    size_t pos = 0;
    while ((pos = file.text.find(kMarker, pos)) != std::string_view::npos) {
      // "ADD COLUMN IF NOT EXISTS x" names a column, not an object.
      const bool column = file.text.substr(0, pos).ends_with("COLUMN ");
      pos += kMarker.size();
      if (column) continue;
      size_t end = pos;
      while (end < file.text.size() && (isalnum(static_cast<unsigned char>(file.text[end])) || file.text[end] == '_'))
        ++end;
      out.emplace_back(file.text.substr(pos, end - pos));
      pos = end;
    }
  }
  return out;
}

const std::vector<std::string>& SchemaObjectNames(Engine engine) {
  if (engine == Engine::Postgres) {
    static const std::vector<std::string> postgres = ReadSchemaObjectNames(EmbeddedSchemaFiles(Engine::Postgres));
    return postgres;
  }
  static const std::vector<std::string> sqlite = ReadSchemaObjectNames(EmbeddedSchemaFiles(Engine::Sqlite));
  return sqlite;
}

Engine EngineOf(const Db& db) { return IsServerLocation(db.Location()) ? Engine::Postgres : Engine::Sqlite; }

}  // namespace

bool IsServerLocation(std::string_view location) {
  return location.starts_with("postgres://") || location.starts_with("postgresql://");
}

Result<Db> Open(std::string_view location, std::string_view program) {
  if (IsServerLocation(location)) return OpenPostgres(location, program);
  return OpenSqlite(location);
}

Result<Db> OpenDatabase(std::string_view location, std::string_view program) {
  TRY_ASSIGN(Db db, Open(location, program));
  TRY(ApplyMigrations(db));  // the connection closes on return
  return db;
}

Status ApplyMigrations(Db& db) {
  const Engine engine = EngineOf(db);
  const auto& files = EmbeddedSchemaFiles(engine);
  auto complete = db.connection().HasSchemaObjects(SchemaObjectNames(engine));
  if (complete && *complete) return {};
  TRY_ASSIGN(auto tx, Tx::Begin(db, TxKind::Immediate), "begin schema transaction");
  // Another process may have applied the schema while this one waited for
  // the lock; a file that adds columns must not run twice.
  if (auto again = db.connection().HasSchemaObjects(SchemaObjectNames(engine)); again && *again) {
    TRY(tx.Commit(), "commit schema transaction");
    return {};
  }
  for (const auto& file : files) {
    if (auto st = db.Exec(file.text); !st) {
      // A file that adds columns ran whole before when its first column is
      // there already (SQLite has no ADD COLUMN IF NOT EXISTS; the
      // PostgreSQL files say IF NOT EXISTS). Files run once each when the
      // schema is complete; this is the re-run that restores a missing table.
      if (st.error().message.find("duplicate column name") != std::string::npos) continue;
      return Fail(Wrap("apply schema file " + Quote(file.name), st.error()));
    }
  }
  TRY(tx.Commit(), "commit schema transaction");
  return {};
}

}  // namespace db
