#include "db/sqlite/sqlite.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/strings.h"

namespace db {
namespace {

// The kind of a failure from SQLite's extended result code: a lock held past
// the busy timeout, a uniqueness violation, or anything else.
ErrorKind KindOf(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Busy;
    case SQLITE_CONSTRAINT:
      if (extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY)
        return ErrorKind::Duplicate;
      return ErrorKind::Internal;
    default: return ErrorKind::Internal;
  }
}

Error SqliteError(sqlite3* db) { return NewError(sqlite3_errmsg(db), KindOf(sqlite3_extended_errcode(db))); }

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }

  Status BindText(int index, std::string_view text, TextCopy copy) override {
    return Checked(index, sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                              copy == TextCopy::Copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8));
  }
  Status BindInt(int index, int64_t value) override { return Checked(index, sqlite3_bind_int64(stmt_, index, value)); }
  Status BindNull(int index) override { return Checked(index, sqlite3_bind_null(stmt_, index)); }

  Result<bool> Step() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(SqliteError(db_));
  }
  void Reset() override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::string Text(int col) const override {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  int64_t Int(int col) const override { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) const override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int ColumnCount() const override { return sqlite3_column_count(stmt_); }

 private:
  static Status Checked(int index, int rc) {
    if (rc == SQLITE_OK) return {};
    return Fail(NewError("bind parameter " + std::to_string(index) + ": " + sqlite3_errstr(rc), KindOf(rc)));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// PRAGMA data_version, or -1 when it cannot be read (which then counts as a
// change: a wasted look is better than a missed one). It moves only for
// other connections' commits.
int64_t DataVersion(sqlite3* handle) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, "PRAGMA data_version", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return -1;
  }
  const int64_t version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return version;
}

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* handle) : handle_(handle) {}
  ~SqliteConnection() override { sqlite3_close_v2(handle_); }

  sqlite3* handle() const { return handle_; }

  Status Exec(std::string_view sql) override {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      return Fail(NewError(std::move(msg), KindOf(sqlite3_extended_errcode(handle_))));
    }
    return {};
  }

  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql, Keep keep) override {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                keep == Keep::Cached ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      if (stmt) sqlite3_finalize(stmt);
      return Fail(SqliteError(handle_));
    }
    return std::unique_ptr<Statement>(std::make_unique<SqliteStatement>(handle_, stmt));
  }

  int64_t Changes() const override { return sqlite3_changes64(handle_); }

  Status Begin(TxKind kind) override { return Exec(kind == TxKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
  Status Commit() override { return Exec("COMMIT"); }
  void Rollback() override { (void)Exec("ROLLBACK"); }

  std::string Location() const override {
    const char* path = sqlite3_db_filename(handle_, "main");
    return path ? std::string(path) : std::string();
  }

  size_t MaxParameters() const override {
    return static_cast<size_t>(std::max(1, sqlite3_limit(handle_, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  }

  // A missing table fails the prepare; SQLite's catalogue then says
  // whether that was the reason, without another statement.
  Result<std::optional<int64_t>> ReadSchemaVersion() override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle_, "SELECT max(version) FROM schema_migrations", -1, &stmt, nullptr) != SQLITE_OK) {
      Error error = SqliteError(handle_);
      sqlite3_finalize(stmt);
      if (sqlite3_table_column_metadata(handle_, "main", "schema_migrations", nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr) != SQLITE_OK) {
        return std::optional<int64_t>();
      }
      return Fail(std::move(error));
    }
    SqliteStatement owned(handle_, stmt);
    TRY_ASSIGN(const bool row, owned.Step());
    return std::optional<int64_t>(row ? owned.Int(0) : 0);
  }

  Result<bool> HasSchemaObjects(const std::vector<std::string>& names) override {
    std::string sql = "SELECT count(*) FROM sqlite_master WHERE type IN ('table','index') AND name IN (";
    for (size_t i = 0; i < names.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    TRY_ASSIGN(auto stmt, Prepare(sql, Keep::Once));
    for (size_t i = 0; i < names.size(); ++i) TRY(stmt->BindText(static_cast<int>(i + 1), names[i], TextCopy::Borrow));
    TRY_ASSIGN(const bool row, stmt->Step());
    return row && stmt->Int(0) == static_cast<int64_t>(names.size());
  }

  // Commits are noticed through the database's write-ahead log (the file
  // every commit in WAL mode writes to) and confirmed through SQLite's data
  // version.
  Poller NewPoller(std::chrono::milliseconds interval) override {
    const std::string path = Location();
    if (path.empty()) return Poller(interval, ChangeWatch());
    sqlite3* handle = handle_;
    auto seen = std::make_shared<int64_t>(DataVersion(handle));
    return Poller(interval, ChangeWatch(path + "-wal"), [handle, seen] {
      const int64_t now = DataVersion(handle);
      const bool changed = now != *seen || now < 0;
      *seen = now;
      return changed;
    });
  }

  int64_t ChangeCounter() override { return DataVersion(handle_); }

  // The pages a vacuum frees leave the file only when the log that holds
  // the shrunken database is copied into it: at once, not when the last
  // process to have the file open closes it.
  Result<std::string> ReclaimSpace(Reclaim how) override {
    if (how == Reclaim::Full) {
      TRY(Exec("VACUUM"), "vacuum");
      TRY(CheckpointLog());
      return std::string("vacuum");
    }
    int64_t auto_vacuum = 0;
    {
      TRY_ASSIGN(auto stmt, Prepare("PRAGMA auto_vacuum", Keep::Once), "read auto_vacuum");
      TRY_ASSIGN(const bool row, stmt->Step(), "read auto_vacuum");
      auto_vacuum = row ? stmt->Int(0) : 0;
    }
    constexpr int64_t kIncremental = 2;
    if (auto_vacuum != kIncremental) return std::string("none");
    TRY(Exec("PRAGMA incremental_vacuum"), "incremental vacuum");
    TRY(CheckpointLog());
    return std::string("incremental_vacuum");
  }

 private:
  // Copies every committed page of the write-ahead log into the database
  // file and empties the log, waiting up to the busy timeout for others to
  // let go.
  Status CheckpointLog() {
    if (sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
      return Fail(Wrap("checkpoint the write-ahead log", SqliteError(handle_)));
    }
    return {};
  }

  sqlite3* handle_;
};

// Directory part of a path, as the path is written: "a/b/c.db" -> "a/b".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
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

}  // namespace

Status EnsureParentDir(std::string_view db_path) {
  std::string dir = DirName(db_path);
  if (dir.empty() || dir == ".") return {};
  return MakeDirs(dir, 0755);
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

Result<Db> OpenSqlite(std::string_view db_path, SqliteMode mode) {
  if (mode == SqliteMode::Create) TRY(EnsureParentDir(db_path));
  sqlite3* handle = nullptr;
  std::string path(db_path);
  const int flags = mode == SqliteMode::ReadOnly ? SQLITE_OPEN_READONLY
                    : mode == SqliteMode::ReadWrite ? SQLITE_OPEN_READWRITE
                                                    : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    if (handle) sqlite3_close_v2(handle);
    return Fail(Wrap("open sqlite database", NewError(msg)));
  }
  Db db(std::make_unique<SqliteConnection>(handle));
  // Before anything else touches the file: two processes that create it at
  // the same moment must wait for each other instead of failing.
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  sqlite3_extended_result_codes(handle, 0);
  if (mode == SqliteMode::Create) TRY(ApplyPragmas(db));
  return db;
}

sqlite3* SqliteHandle(Db& db) {
  if (!db.is_open()) return nullptr;
  auto* conn = dynamic_cast<SqliteConnection*>(&db.connection());
  return conn ? conn->handle() : nullptr;
}

}  // namespace db
