// The database binding the store talks to, whichever engine is under it: a
// connection, prepared statements with positional "?" parameters, a row
// reader that walks the columns of a row in order, and a transaction guard
// that rolls back unless committed. Each engine (db/sqlite, db/postgres)
// implements Connection and Statement; the store sees only Db, Stmt, Row and
// Tx, and writes one SQL text for both. Errors carry the engine's own
// message text; their kind comes from its result code (Busy for a lock held
// past the wait, Duplicate for a uniqueness violation). With COORD_SQL_TRACE
// set, each distinct SQL text a process prepares is recorded in the file it
// names (see TracePrepared).
#pragma once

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
#include "base/poll.h"
#include "base/time.h"

namespace db {

class Db;
class Stmt;

enum class TxKind {
  Deferred,   // reads: never waits for a writer, sees one consistent state
  Immediate,  // writes: queues for the one writer's turn up front
};

enum class TextCopy { Copy, Borrow };

// A prepared statement of one engine. Parameters and columns are as Stmt
// documents them; Reset also clears the bindings.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual Status BindText(int index, std::string_view text, TextCopy copy) = 0;
  virtual Status BindInt(int index, int64_t value) = 0;
  virtual Status BindNull(int index) = 0;
  virtual Result<bool> Step() = 0;
  virtual void Reset() = 0;
  virtual std::string Text(int col) const = 0;
  virtual int64_t Int(int col) const = 0;
  virtual bool IsNull(int col) const = 0;
  virtual int ColumnCount() const = 0;
};

// How a prepared statement is kept: once for a single run, or in the
// connection's cache for the rest of the process.
enum class Keep { Once, Cached };

// One engine's open connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // SQL text that may hold several statements, without parameters.
  virtual Status Exec(std::string_view sql) = 0;
  virtual Result<std::unique_ptr<Statement>> Prepare(std::string_view sql, Keep keep) = 0;
  // Rows changed by the last statement that ran.
  virtual int64_t Changes() const = 0;
  virtual Status Begin(TxKind kind) = 0;
  virtual Status Commit() = 0;
  virtual void Rollback() = 0;
  // Where the database is, as a person may be shown it: a file's absolute
  // path (empty for one in memory), or a server's address without its
  // password.
  virtual std::string Location() const = 0;
  // The time of the database's clock, which every process agrees on; for
  // a file on this machine that is this machine's clock.
  virtual Result<Time> Now() { return NowUtc(); }
  // The most parameters one statement may take.
  virtual size_t MaxParameters() const = 0;
  // Whether the engine's own catalogue lists every one of these tables and
  // indexes.
  virtual Result<bool> HasSchemaObjects(const std::vector<std::string>& names) = 0;
  // The pause of a waiting loop, cut short when another process commits.
  virtual Poller NewPoller(std::chrono::milliseconds interval) = 0;
  // A number that moves when another connection commits (it may move for
  // other reasons too), or -1 when it cannot be read (which counts as a
  // change: a wasted look is better than a missed one).
  virtual int64_t ChangeCounter() = 0;
  // Gives the space that deleted rows held back to the file system:
  // "vacuum" when rewritten whole (full), else what the engine did on its
  // own ("incremental_vacuum", or "none").
  enum class Reclaim { Full, WhatIsFree };
  virtual Result<std::string> ReclaimSpace(Reclaim how) = 0;
  // True once the connection to a database server is known to have broken
  // (a file's never does); every statement on it then fails.
  virtual bool Broken() const { return false; }
  // Connects again to the same server with the same settings, after it
  // broke: the session starts over (no transaction, no LISTEN), and the
  // connection's statements stay usable. Fails with ConnectionLost while
  // the server cannot be reached.
  virtual Status Reconnect() { return Fail(NewError("a database file does not reconnect")); }
};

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
      : owned_(std::move(o.owned_)), stmt_(std::exchange(o.stmt_, nullptr)), bind_error_(std::move(o.bind_error_)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() = default;

  // Parameters are 1-based, as in SQL.
  // Text is copied by default; Borrow leaves it with the caller, who keeps it
  // alive until the statement has run.
  // A parameter that the engine refuses (an index out of range, a value over
  // its length limit, no memory) would otherwise stay NULL and the statement
  // run with it; the first such failure is kept and returned by the next Step
  // or Run instead of running the statement. Reset clears it with the
  // bindings.
  using TextCopy = db::TextCopy;
  Stmt& Bind(int index, std::string_view text, TextCopy copy = TextCopy::Copy);
  Stmt& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Stmt& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Stmt& Bind(int index, NullValue);
  Stmt& Bind(int index, const std::optional<std::string>& value);
  Stmt& Bind(int index, const std::optional<int64_t>& value);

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
  // As ForEach, stopping at the first row for which `visit` returns false.
  template <class Visit>
  Status ForEachWhile(Visit visit) {
    while (true) {
      TRY_ASSIGN(const bool more, Step());
      if (!more) return {};
      Row row(*this);
      if (!visit(row)) return {};
    }
  }

  std::string Text(int col) const { return stmt_->Text(col); }
  int64_t Int(int col) const { return stmt_->Int(col); }
  bool IsNull(int col) const { return stmt_->IsNull(col); }
  int ColumnCount() const { return stmt_->ColumnCount(); }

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
  explicit Stmt(std::unique_ptr<Statement> owned) : owned_(std::move(owned)), stmt_(owned_.get()) {}
  explicit Stmt(Statement* cached) : stmt_(cached) {}  // belongs to its connection's cache
  void KeepBindFailure(Status st);

  std::unique_ptr<Statement> owned_;
  Statement* stmt_ = nullptr;
  std::optional<Error> bind_error_;
};

class Db {
 public:
  Db() = default;
  explicit Db(std::unique_ptr<Connection> connection) : conn_(std::move(connection)) {}
  Db(Db&& o) noexcept = default;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { Close(); }

  void Close();
  bool is_open() const { return conn_ != nullptr; }
  Connection& connection() { return *conn_; }
  const Connection& connection() const { return *conn_; }
  // See Connection::Location.
  std::string Location() const { return conn_->Location(); }
  Result<Time> Now() { return conn_->Now(); }
  // See Connection::Broken and Connection::Reconnect.
  bool Broken() const { return conn_->Broken(); }
  Status Reconnect() { return conn_->Reconnect(); }
  size_t MaxParameters() const { return conn_->MaxParameters(); }

  // Runs SQL text that may hold several statements, without parameters.
  Status Exec(std::string_view sql) { return conn_->Exec(sql); }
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

  int64_t Changes() const { return conn_->Changes(); }

 private:
  // A statement of this connection's cache, reset and without bindings.
  Result<Stmt> Cached(std::string_view sql);

  // Declared after the connection, so that the statements go first (also
  // without Close).
  std::unique_ptr<Connection> conn_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

// Begun on construction through Begin; rolls back in the destructor unless
// Commit succeeded. Writers use Immediate so that they queue for the write
// lock instead of failing on a stale snapshot.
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
