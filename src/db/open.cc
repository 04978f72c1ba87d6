#include "db/open.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "db/schema_files.h"

namespace db {
namespace {

// Directory part of a path, as the path is written: "a/b/c.db" -> "a/b".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

// The names of every table and index the schema files create, read from
// their "IF NOT EXISTS <name>" clauses.
const std::vector<std::string>& SchemaObjectNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    constexpr std::string_view kMarker = "IF NOT EXISTS ";
    for (const auto& file : EmbeddedSchemaFiles()) {
      size_t pos = 0;
      while ((pos = file.text.find(kMarker, pos)) != std::string_view::npos) {
        pos += kMarker.size();
        size_t end = pos;
        while (end < file.text.size() && (isalnum(static_cast<unsigned char>(file.text[end])) || file.text[end] == '_'))
          ++end;
        out.emplace_back(file.text.substr(pos, end - pos));
        pos = end;
      }
    }
    return out;
  }();
  return names;
}

// True when every table and index of the schema already exists, so that a
// complete database is opened without queueing for the write lock.
bool SchemaComplete(Db& db) {
  const auto& names = SchemaObjectNames();
  std::string sql = "SELECT count(*) FROM sqlite_master WHERE type IN ('table','index') AND name IN (";
  for (size_t i = 0; i < names.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  auto stmt = db.Prepare(sql);
  if (!stmt) return false;
  for (size_t i = 0; i < names.size(); ++i) stmt->Bind(static_cast<int>(i + 1), names[i]);
  auto count = stmt->One([](Row& r) { return r.Int(); });
  return count && *count && **count == static_cast<int64_t>(names.size());
}

}  // namespace

Status EnsureParentDir(std::string_view db_path) {
  std::string dir = DirName(db_path);
  if (dir.empty() || dir == ".") return {};
  return MakeDirs(dir, 0755);
}

// Switching a new file to WAL needs the exclusive lock, and SQLite returns
// "database is locked" at once, without its busy handler, when another
// process that opens the same new file holds a shared lock (waiting could
// deadlock both). So such a statement is tried again for up to the busy
// timeout, as a statement that waits would be.
Status ExecWaitingForLock(Db& db, std::string_view sql) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto st = db.Exec(sql);
    if (st || !st.error().Is(ErrorKind::Busy) || std::chrono::steady_clock::now() + pause > deadline) return st;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Status ApplyPragmas(Db& db) {
  static constexpr std::string_view kPragmas[] = {
      "PRAGMA foreign_keys = ON;",
      "PRAGMA journal_mode = WAL;",
      "PRAGMA busy_timeout = 5000;",
  };
  for (std::string_view pragma : kPragmas) {
    if (auto st = ExecWaitingForLock(db, pragma); !st) {
      return Fail(Wrap("apply pragma " + Quote(pragma), st.error()));
    }
  }
  return {};
}

Result<Db> Open(std::string_view db_path) {
  TRY(EnsureParentDir(db_path));
  sqlite3* handle = nullptr;
  std::string path(db_path);
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    if (handle) sqlite3_close_v2(handle);
    return Fail(Wrap("open sqlite database", NewError(msg)));
  }
  Db db(handle);
  // Before anything else touches the file: two processes that create it at
  // the same moment must wait for each other instead of failing.
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  sqlite3_extended_result_codes(handle, 0);
  TRY(ApplyPragmas(db));
  return db;
}

Result<Db> OpenDatabase(std::string_view db_path) {
  TRY_ASSIGN(Db db, Open(db_path));
  TRY(ApplyMigrations(db));  // the handle closes on return
  return db;
}

Status ApplyMigrations(Db& db) {
  if (SchemaComplete(db)) return {};
  TRY_ASSIGN(auto tx, Tx::Begin(db, TxKind::Immediate), "begin schema transaction");
  for (const auto& file : EmbeddedSchemaFiles()) {
    if (auto st = db.Exec(file.text); !st) {
      return Fail(Wrap("apply schema file " + Quote(file.name), st.error()));
    }
  }
  TRY(tx.Commit(), "commit schema transaction");
  return {};
}

}  // namespace db
