/*
 * Turns the embedded schema files into numbered migrations and brings a database up to the newest
 * one. ApplyMigrations compares the recorded version with the last migration of the database's
 * engine and returns at once when they agree. Otherwise it opens an immediate transaction, reads
 * the version again inside it, stamps a database whose objects were made without records, and runs
 * what is missing in ascending order. A migration's text and its row in schema_migrations share
 * that one transaction, so a single commit makes both visible together.
 */
#include "db/migrations.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "base/strings.h"
#include "base/time.h"
#include "db/open.h"

namespace db {
namespace {

// The same text on both engines: INTEGER is a 64-bit key on SQLite and
// wide enough for a version on PostgreSQL.
constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)";

// Keeps the order of the files and does not sort: taking back() as the newest version, and the
// loops that break at a version, both need the files to arrive in ascending order.
std::vector<Migration> ReadMigrations(const std::vector<SchemaFile>& files) {
  std::vector<Migration> out;
  for (const auto& file : files) {
    Migration m;
    const auto* end = file.name.data() + file.name.size();
    // "001_inbox.sql" gives version 1 and leaves rest at the underscore; the name then starts one
    // past it and loses ".sql", which leaves "inbox".
    const auto [rest, ec] = std::from_chars(file.name.data(), end, m.version);
    // The build refuses a file without its number, so this holds.
    if (ec != std::errc() || rest == end || *rest != '_') continue;
    // The name is a view of file.name's characters, not a copy, so those must outlive the list.
    m.name = std::string_view(rest + 1, static_cast<size_t>(end - rest - 1));
    if (m.name.ends_with(".sql")) m.name.remove_suffix(4);
    m.text = file.text;
    out.push_back(m);
  }
  return out;
}

// The names of every table and index that the unrecorded migrations
// create, read from their "IF NOT EXISTS <name>" clauses.
std::vector<std::string> UnrecordedObjectNames(Engine engine) {
  std::vector<std::string> out;
  constexpr std::string_view kMarker = "IF NOT EXISTS ";
  for (const auto& m : Migrations(engine)) {
    // Leaving the loop here, rather than skipping, relies on the ascending order.
    if (m.version > kUnrecordedVersion) break;
    size_t pos = 0;
    while ((pos = m.text.find(kMarker, pos)) != std::string_view::npos) {
      // For "IF NOT EXISTS runs (" pos moves on to the "r" and end stops at the space, which gives
      // "runs".
      pos += kMarker.size();
      size_t end = pos;
      while (end < m.text.size() && (isalnum(static_cast<unsigned char>(m.text[end])) || m.text[end] == '_')) ++end;
      out.emplace_back(m.text.substr(pos, end - pos));
      pos = end;
    }
  }
  return out;
}

Engine EngineOf(const Db& db) { return IsServerLocation(db.Location()) ? Engine::Postgres : Engine::Sqlite; }

Error NewerSchema(int64_t recorded, int64_t known) {
  return ShownError(ErrorKind::Internal, "database schema version " + std::to_string(recorded) +
                                             " is newer than this program knows (" + std::to_string(known) +
                                             "); use a newer inbox/vantry");
}

// max() over an empty table still yields one row, holding NULL. ApplyMigrations takes a result of
// 0 to mean that no migration is recorded.
Result<int64_t> RecordedVersion(Db& db) {
  TRY_ASSIGN(auto stmt, db.Prepare("SELECT max(version) FROM schema_migrations"));
  TRY_ASSIGN(auto version, stmt.One([](Row& r) { return r.Int(); }));
  return version.value_or(0);
}

Status Record(Tx& tx, const Migration& m, std::string_view applied_at) {
  TRY(tx.Execute("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)", m.version, m.name,
                 applied_at));
  return {};
}

}  // namespace

const std::vector<Migration>& Migrations(Engine engine) {
  if (engine == Engine::Postgres) {
    // Built on the first call and kept for the life of the process, so callers may hold on to the
    // reference.
    static const std::vector<Migration> postgres = ReadMigrations(EmbeddedSchemaFiles(Engine::Postgres));
    return postgres;
  }
  static const std::vector<Migration> sqlite = ReadMigrations(EmbeddedSchemaFiles(Engine::Sqlite));
  return sqlite;
}

Status ApplyMigrations(Db& db) {
  const Engine engine = EngineOf(db);
  const auto& migrations = Migrations(engine);
  const int64_t known = migrations.empty() ? 0 : migrations.back().version;
  // The one read of every opening.
  TRY_ASSIGN(const std::optional<int64_t> seen, db.connection().ReadSchemaVersion(), "read schema version");
  if (seen && *seen == known) return {};
  if (seen && *seen > known) return Fail(NewerSchema(*seen, known));

  TRY_ASSIGN(auto tx, Tx::Begin(db, TxKind::Immediate), "begin schema transaction");
  // Before anything is written: a database that cannot serve the programs
  // is refused as it is.
  TRY(db.connection().CheckCollation());
  TRY(db.Exec(kCreateMigrationsTable), "create schema_migrations");
  TRY_ASSIGN(int64_t applied, RecordedVersion(db), "read schema version");
  if (applied > known) return Fail(NewerSchema(applied, known));
  if (applied == known) return {};  // another process was first; nothing was written
  TRY_ASSIGN(const Time now, db.Now(), "read the time");
  // One time serves the whole run, so the rows it writes all carry the same applied_at.
  const std::string applied_at = FormatTime(now);
  // Version 0 fits both a new database and one that has the objects but no records; looking for
  // the objects tells them apart.
  if (applied == 0) {
    static const std::vector<std::string> names = UnrecordedObjectNames(engine);
    TRY_ASSIGN(const bool unrecorded, db.connection().HasSchemaObjects(names), "look for an unrecorded schema");
    if (unrecorded) {
      for (const auto& m : migrations) {
        if (m.version > kUnrecordedVersion) break;
        TRY(Record(tx, m, applied_at), "record schema migration " + std::to_string(m.version));
      }
      // With applied at 11 the loop below starts at migration 12, so the stamped ones are not run
      // again.
      applied = kUnrecordedVersion;
    }
  }
  for (const auto& m : migrations) {
    if (m.version <= applied) continue;
    // An error here, or in the record that follows, returns before Commit, so the migrations
    // already run in this loop are not committed either.
    if (auto st = db.Exec(m.text); !st) {
      return Fail(Wrap("apply schema migration " + std::to_string(m.version) + " " + Quote(m.name), st.error()));
    }
    TRY(Record(tx, m, applied_at), "record schema migration " + std::to_string(m.version));
  }
  TRY(tx.Commit(), "commit schema transaction");
  return {};
}

}  // namespace db
