#include "db/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace db {
namespace {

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
    owned_ = std::move(o.owned_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

void Stmt::KeepBindFailure(Status st) {
  if (st || bind_error_) return;
  bind_error_ = std::move(st.error());
}

Stmt& Stmt::Bind(int index, std::string_view text, TextCopy copy) {
  KeepBindFailure(stmt_->BindText(index, text, copy));
  return *this;
}

Stmt& Stmt::Bind(int index, int64_t value) {
  KeepBindFailure(stmt_->BindInt(index, value));
  return *this;
}

Stmt& Stmt::Bind(int index, NullValue) {
  KeepBindFailure(stmt_->BindNull(index));
  return *this;
}

Stmt& Stmt::Bind(int index, const std::optional<std::string>& value) {
  if (value) return Bind(index, std::string_view(*value));
  return Bind(index, kNull);
}

Stmt& Stmt::Bind(int index, const std::optional<int64_t>& value) {
  if (value) return Bind(index, *value);
  return Bind(index, kNull);
}

Result<bool> Stmt::Step() {
  if (bind_error_) return Fail(*bind_error_);
  return stmt_->Step();
}

Status Stmt::Run() {
  while (true) {
    TRY_ASSIGN(const bool more, Step());
    if (!more) return {};
  }
}

Status Stmt::Reset() {
  stmt_->Reset();
  bind_error_.reset();
  return {};
}

std::string Row::Text() { return stmt_.Text(column_++); }

int64_t Row::Int() { return stmt_.Int(column_++); }

Time Row::Timestamp() { return ParseTime(stmt_.Text(column_++)); }

bool Row::NextIsNull() const { return stmt_.IsNull(column_); }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    Close();
    cache_ = std::move(o.cache_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void Db::Close() {
  cache_.clear();
  conn_.reset();
}

Result<Stmt> Db::Cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    TRY_ASSIGN(auto stmt, conn_->Prepare(sql, Keep::Cached));
    TracePrepared(sql);
    it = cache_.emplace(std::string(sql), std::move(stmt)).first;
  }
  return Stmt(it->second.get());
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  TRY_ASSIGN(auto stmt, conn_->Prepare(sql, Keep::Once));
  TracePrepared(sql);
  return Stmt(std::move(stmt));
}

Result<Tx> Tx::Begin(Db& db, TxKind kind) {
  TRY(db.connection().Begin(kind));
  return Tx(&db);
}

Tx::~Tx() {
  if (db_) db_->connection().Rollback();
}

Status Tx::Commit() {
  auto st = db_->connection().Commit();
  if (!st) return st;  // the destructor rolls back
  db_ = nullptr;
  return {};
}

}  // namespace db
