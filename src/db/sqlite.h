// A thin RAII layer over the SQLite C API: a connection, prepared statements
// with positional parameters, and a transaction guard that rolls back unless
// committed. Errors carry SQLite's own message text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/errors.h"

namespace db {

class Db;

// A NULL parameter.
struct NullValue {};
inline constexpr NullValue kNull{};

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in SQL.
  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Stmt& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Stmt& Bind(int index, NullValue);
  Stmt& Bind(int index, const std::optional<std::string>& value);

  template <class... Args>
  Stmt& BindAll(const Args&... args) {
    int index = 0;
    (Bind(++index, args), ...);
    return *this;
  }

  // One step: true when a row is available, false when done.
  Result<bool> Step();
  // Steps until done (for statements that return no rows).
  Status Run();
  Status Reset();

  std::string Text(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;
  int ColumnCount() const { return sqlite3_column_count(stmt_); }

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* handle) : handle_(handle) {}
  Db(Db&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { Close(); }

  void Close();
  sqlite3* handle() const { return handle_; }

  // Runs SQL text that may hold several statements, without parameters.
  Status Exec(std::string_view sql);
  Result<Stmt> Prepare(std::string_view sql);

  // Prepares, binds and runs a statement that returns no rows; yields the
  // number of rows it changed.
  template <class... Args>
  Result<int64_t> Execute(std::string_view sql, const Args&... args) {
    auto stmt = Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->BindAll(args...);
    if (auto st = stmt->Run(); !st) return Fail(st.error());
    return Changes();
  }

  int64_t Changes() const;
  // The last error of this connection as an Error.
  Error LastError() const;

 private:
  sqlite3* handle_ = nullptr;
};

enum class TxKind { Deferred, Immediate };

// Begun on construction through Begin; rolls back in the destructor unless
// Commit succeeded. Writers use Immediate so that they queue for the write
// lock (busy timeout) instead of failing on a stale snapshot.
class Tx {
 public:
  static Result<Tx> Begin(Db& db, TxKind kind = TxKind::Immediate);
  Tx(Tx&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Status Commit();
  Db& db() { return *db_; }

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace db
