// The SQLite engine: a database file on this machine, opened with the
// connection settings every process shares (busy timeout, foreign keys,
// write-ahead log), writers serialised by BEGIN IMMEDIATE.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "db/db.h"

namespace db {

// Milliseconds a statement waits for another process's lock before failing.
inline constexpr int kBusyTimeoutMs = 5000;

Status EnsureParentDir(std::string_view db_path);
// Create: opens (and creates) the file at `path`, or an in-memory database
// for ":memory:", and applies the connection settings. ReadWrite and
// ReadOnly open an existing file as it is, with the busy timeout only: for
// looking at a database from outside the programs.
enum class SqliteMode { Create, ReadWrite, ReadOnly };
Result<Db> OpenSqlite(std::string_view path, SqliteMode mode = SqliteMode::Create);
Status ApplyPragmas(Db& db);

// The SQLite handle under a connection that OpenSqlite made, for tests that
// reach below the binding; null for any other engine's.
sqlite3* SqliteHandle(Db& db);

}  // namespace db
