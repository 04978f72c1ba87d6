// A thin RAII layer over the SQLite C API: a connection, prepared statements
// with positional parameters, a row reader that walks the columns of a row in
// order, and a transaction guard that rolls back unless committed. Errors
// carry SQLite's own message text, and their kind comes from its result code
// (Busy for a lock held past the busy timeout, Duplicate for a uniqueness
// violation). With COORD_SQL_TRACE set, each distinct SQL text a process
// prepares is recorded in the file it names (see TracePrepared).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace db {

class Db;
class Stmt;

// The columns of the current row, read in order: each call reads the next
// column. NULL reads as empty text, 0 and the zero time.
class Row {
 public:
  explicit Row(const Stmt& stmt) : stmt_(stmt) {}
  std::string Text();
  int64_t Int();
  Time Timestamp();  // stored time text
  bool NextIsNull() const;

 private:
  const Stmt& stmt_;
  int column_ = 0;
};

// A NULL parameter.
struct NullValue {};
inline constexpr NullValue kNull{};

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_), bind_error_(std::move(o.bind_error_)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in SQL.
  // Text is copied by default; Borrow leaves it with the caller, who keeps it
  // alive until the statement has run.
  // A parameter that SQLite refuses (an index out of range, a value over its
  // length limit, no memory) would otherwise stay NULL and the statement run
  // with it; the first such failure is kept and returned by the next Step or
  // Run instead of running the statement. Reset clears it with the bindings.
  enum class TextCopy { Copy, Borrow };
  Stmt& Bind(int index, std::string_view text, TextCopy copy = TextCopy::Copy);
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
  // As BindAll, but text is borrowed: for a statement run before the
  // arguments go away (a large message body is then not copied).
  template <class... Args>
  Stmt& BindAllBorrowed(const Args&... args) {
    int index = 0;
    (BindBorrowed(++index, args), ...);
    return *this;
  }

  // One step: true when a row is available, false when done.
  Result<bool> Step();
  // Steps until done (for statements that return no rows).
  Status Run();
  Status Reset();

  // Steps through every row, handing each to `read` (a function of Row&) and
  // collecting what it returns.
  template <class Read>
  auto All(Read read) -> Result<std::vector<decltype(read(std::declval<Row&>()))>> {
    std::vector<decltype(read(std::declval<Row&>()))> out;
    while (true) {
      TRY_ASSIGN(const bool more, Step());
      if (!more) return out;
      Row row(*this);
      out.push_back(read(row));
    }
  }
  // The first row read by `read`, or nothing when there is none.
  template <class Read>
  auto One(Read read) -> Result<std::optional<decltype(read(std::declval<Row&>()))>> {
    TRY_ASSIGN(const bool found, Step());
    if (!found) return std::nullopt;
    Row row(*this);
    return read(row);
  }
  // Steps through every row, handing each to `visit` (a function of Row&).
  template <class Visit>
  Status ForEach(Visit visit) {
    while (true) {
      TRY_ASSIGN(const bool more, Step());
      if (!more) return {};
      Row row(*this);
      visit(row);
    }
  }

  std::string Text(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;
  int ColumnCount() const { return sqlite3_column_count(stmt_); }

 private:
  template <class T>
  Stmt& BindBorrowed(int index, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return Bind(index, std::string_view(value), TextCopy::Borrow);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return value ? Bind(index, std::string_view(*value), TextCopy::Borrow) : Bind(index, kNull);
    } else {
      return Bind(index, value);
    }
  }

  friend class Db;
  enum class Ownership { Owned, Cached };
  Stmt(sqlite3* db, sqlite3_stmt* stmt, Ownership ownership = Ownership::Owned)
      : db_(db), stmt_(stmt), owned_(ownership == Ownership::Owned) {}
  void KeepBindFailure(int index, int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;  // a cached statement belongs to its connection
  std::optional<Error> bind_error_;
};

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* handle) : handle_(handle) {}
  Db(Db&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), cache_(std::move(o.cache_)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { Close(); }

  void Close();
  sqlite3* handle() const { return handle_; }
  // Copies every committed page of the write-ahead log into the database
  // file and empties the log, waiting up to the busy timeout for others to
  // let go. A vacuum's shrinking of the file happens here.
  Status CheckpointLog();
  // The absolute path of the main database file; empty for a database that
  // has no file (in memory or temporary).
  std::string FilePath() const;

  // Runs SQL text that may hold several statements, without parameters.
  Status Exec(std::string_view sql);
  Result<Stmt> Prepare(std::string_view sql);
  // Prepares and binds a statement in one step.
  template <class... Args>
  Result<Stmt> Query(std::string_view sql, const Args&... args) {
    TRY_ASSIGN(Stmt stmt, Prepare(sql));
    stmt.BindAll(args...);
    return stmt;
  }

  // Prepares, binds and runs a statement that returns no rows; yields the
  // number of rows it changed.
  // The statement is prepared once per connection and kept, so an operation
  // that writes one row per task does not prepare the same text each time.
  template <class... Args>
  Result<int64_t> Execute(std::string_view sql, const Args&... args) {
    TRY_ASSIGN(Stmt stmt, Cached(sql));
    stmt.BindAllBorrowed(args...);  // the arguments outlive the run below
    auto ran = stmt.Run();
    TRY(stmt.Reset());  // drops the borrowed text before it goes away
    TRY(std::move(ran));
    return Changes();
  }

  int64_t Changes() const;
  // The last error of this connection as an Error.
  Error LastError() const;

 private:
  // A statement of this connection's cache, reset and without bindings.
  Result<Stmt> Cached(std::string_view sql);

  sqlite3* handle_ = nullptr;
  std::unique_ptr<std::map<std::string, sqlite3_stmt*, std::less<>>> cache_;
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
  // A transaction reads and writes through its connection: it can be passed
  // wherever a connection is read from, and the steps that must run inside a
  // transaction take the transaction, so calling one without it does not
  // compile.
  operator Db&() { return *db_; }  // NOLINT(google-explicit-constructor)
  Status Exec(std::string_view sql) { return db_->Exec(sql); }
  Result<Stmt> Prepare(std::string_view sql) { return db_->Prepare(sql); }
  template <class... Args>
  Result<Stmt> Query(std::string_view sql, const Args&... args) {
    return db_->Query(sql, args...);
  }
  template <class... Args>
  Result<int64_t> Execute(std::string_view sql, const Args&... args) {
    return db_->Execute(sql, args...);
  }

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace db
