#include "db/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/time.h"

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

// When COORD_SQL_TRACE names a file, each distinct SQL text this process
// prepares is appended to it once, ended by a NUL byte (a text may span
// lines), in one write, so that processes sharing the file do not mix their
// records. The plan test runs EXPLAIN QUERY PLAN on what the commands
// prepared. The variable is read once; unset, a prepare pays one test.
// Exec's texts (pragmas, transaction control, the schema) take no
// parameters and look nothing up, and are not traced.
void TracePrepared(std::string_view sql) {
  static const int fd = [] {
    const char* path = std::getenv("COORD_SQL_TRACE");
    return path && *path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  }();
  if (fd < 0) return;
  static std::set<std::string, std::less<>> traced;
  if (!traced.emplace(sql).second) return;
  std::string record(sql);
  record.push_back('\0');
  // A trace that cannot be written is no failure of the command.
  [[maybe_unused]] ssize_t written = write(fd, record.data(), record.size());
}

}  // namespace

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (stmt_ && owned_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_ && owned_) sqlite3_finalize(stmt_);
}

void Stmt::KeepBindFailure(int index, int rc) {
  if (rc == SQLITE_OK || bind_error_) return;
  bind_error_ = NewError("bind parameter " + std::to_string(index) + ": " + sqlite3_errstr(rc), KindOf(rc));
}

Stmt& Stmt::Bind(int index, std::string_view text, TextCopy copy) {
  KeepBindFailure(index, sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                             copy == TextCopy::Copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::Bind(int index, int64_t value) {
  KeepBindFailure(index, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Stmt& Stmt::Bind(int index, NullValue) {
  KeepBindFailure(index, sqlite3_bind_null(stmt_, index));
  return *this;
}

Stmt& Stmt::Bind(int index, const std::optional<std::string>& value) {
  if (value) return Bind(index, std::string_view(*value));
  return Bind(index, kNull);
}

Result<bool> Stmt::Step() {
  if (bind_error_) return Fail(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db_));
}

Status Stmt::Run() {
  while (true) {
    TRY_ASSIGN(const bool more, Step());
    if (!more) return {};
  }
}

Status Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
  return {};
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Row::Text() { return stmt_.Text(column_++); }

int64_t Row::Int() { return stmt_.Int(column_++); }

Time Row::Timestamp() { return ParseTime(stmt_.Text(column_++)); }

bool Row::NextIsNull() const { return stmt_.IsNull(column_); }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = std::exchange(o.handle_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

void Db::Close() {
  if (cache_) {
    for (auto& [sql, stmt] : *cache_) sqlite3_finalize(stmt);
    cache_.reset();
  }
  if (handle_) sqlite3_close_v2(std::exchange(handle_, nullptr));
}

Result<Stmt> Db::Cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<std::map<std::string, sqlite3_stmt*, std::less<>>>();
  auto it = cache_->find(sql);
  if (it == cache_->end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) {
      if (stmt) sqlite3_finalize(stmt);
      return Fail(LastError());
    }
    TracePrepared(sql);
    it = cache_->emplace(std::string(sql), stmt).first;
  }
  return Stmt(handle_, it->second, Stmt::Ownership::Cached);
}

Status Db::Exec(std::string_view sql) {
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

Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return Fail(LastError());
  }
  TracePrepared(sql);
  return Stmt(handle_, stmt);
}

std::string Db::FilePath() const {
  const char* path = handle_ ? sqlite3_db_filename(handle_, "main") : nullptr;
  return path ? std::string(path) : std::string();
}

int64_t Db::Changes() const { return sqlite3_changes64(handle_); }

Error Db::LastError() const { return SqliteError(handle_); }

Status Db::CheckpointLog() {
  if (sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
    return Fail(Wrap("checkpoint the write-ahead log", SqliteError(handle_)));
  }
  return {};
}

Result<Tx> Tx::Begin(Db& db, TxKind kind) {
  TRY(db.Exec(kind == TxKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Tx(&db);
}

Tx::~Tx() {
  if (db_) db_->Exec("ROLLBACK");
}

Status Tx::Commit() {
  auto st = db_->Exec("COMMIT");
  if (!st) return st;  // the destructor rolls back
  db_ = nullptr;
  return {};
}

}  // namespace db
