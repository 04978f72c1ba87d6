#include "db/postgres/postgres.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "db/postgres/libpq_api.h"
#include "db/postgres/placeholders.h"
#include "db/target.h"

namespace db {
namespace {

// The writers' lock: one key for the database (advisory locks are kept per
// database, so every database of a server has its own).
constexpr std::string_view kWriterLockKey = "7306086969835447296";

// What every transaction sets for itself, so that nothing outlives it: a
// writer waits for the lock as long as SQLite's busy timeout, and a process
// that vanished in the middle of a transaction (a machine switched off)
// cannot hold the writers' lock for more than a minute.
constexpr std::string_view kTransactionLimits =
    "SET LOCAL lock_timeout = '5s'; SET LOCAL statement_timeout = '120s';"
    " SET LOCAL idle_in_transaction_session_timeout = '60s'; ";

constexpr Oid kBoolOid = 16;

// Busy: the lock was not had in time, or the server broke a transaction off
// to keep others consistent; Duplicate: a uniqueness violation.
ErrorKind KindOfState(std::string_view sqlstate) {
  if (sqlstate == "55P03" || sqlstate == "40001" || sqlstate == "40P01") return ErrorKind::Busy;
  if (sqlstate == "23505") return ErrorKind::Duplicate;
  return ErrorKind::Internal;
}

// libpq's messages may run over several lines ("...failed: ...\n\tIs the
// server running..."); a failure is one line.
std::string TrimmedMessage(const char* text) {
  std::string out;
  for (char c : TrimSpace(text ? std::string_view(text) : std::string_view())) {
    const bool space = c == '\n' || c == '\t' || c == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// The error of a result (or of the connection, when there is no result or
// the connection itself went away).
Error ResultError(const LibPq& pq, PGconn* conn, const PGresult* res) {
  if (pq.PQstatus(conn) == CONNECTION_BAD) {
    return NewError("the connection to the database server was lost: " + TrimmedMessage(pq.PQerrorMessage(conn)),
                    ErrorKind::ConnectionLost);
  }
  if (!res) return NewError(TrimmedMessage(pq.PQerrorMessage(conn)));
  const char* state = pq.PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = pq.PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary ? TrimmedMessage(primary) : TrimmedMessage(pq.PQresultErrorMessage(res));
  return NewError(std::move(message), KindOfState(state ? state : ""));
}

// Not default-constructible: a ResultPtr made without the library to free
// its result with does not compile (it would crash on the first release).
struct ResultFree {
  explicit ResultFree(const LibPq* library) : pq(library) {}
  const LibPq* pq;
  void operator()(PGresult* res) const { pq->PQclear(res); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

bool Succeeded(const LibPq& pq, const PGresult* res) {
  const ExecStatusType status = pq.PQresultStatus(res);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

class PgConnection;

class PgStatement final : public Statement {
 public:
  PgStatement(const LibPq& pq, PgConnection& conn, NumberedSql sql)
      : pq_(pq), conn_(conn), sql_(std::move(sql)), values_(static_cast<size_t>(sql_.parameters)) {}

  Status BindText(int index, std::string_view text, TextCopy) override {
    TRY(CheckIndex(index));
    if (text.find('\0') != std::string_view::npos) {
      return Fail(NewError("bind parameter " + std::to_string(index) + ": text holds a NUL byte"));
    }
    values_[static_cast<size_t>(index - 1)] = std::string(text);
    return {};
  }
  Status BindInt(int index, int64_t value) override {
    TRY(CheckIndex(index));
    values_[static_cast<size_t>(index - 1)] = std::to_string(value);
    return {};
  }
  Status BindNull(int index) override {
    TRY(CheckIndex(index));
    values_[static_cast<size_t>(index - 1)].reset();
    return {};
  }

  Result<bool> Step() override;
  void Reset() override {
    result_.reset();
    row_ = -1;
    for (auto& v : values_) v.reset();
  }

  std::string Text(int col) const override {
    if (!HasValue(col)) return {};
    if (pq_.PQftype(result_.get(), col) == kBoolOid) return Bool(col) ? "1" : "0";
    return std::string(pq_.PQgetvalue(result_.get(), row_, col),
                       static_cast<size_t>(pq_.PQgetlength(result_.get(), row_, col)));
  }
  int64_t Int(int col) const override {
    if (!HasValue(col)) return 0;
    if (pq_.PQftype(result_.get(), col) == kBoolOid) return Bool(col) ? 1 : 0;
    return std::strtoll(pq_.PQgetvalue(result_.get(), row_, col), nullptr, 10);
  }
  bool IsNull(int col) const override { return !HasValue(col); }
  int ColumnCount() const override { return result_ ? pq_.PQnfields(result_.get()) : 0; }

 private:
  Status CheckIndex(int index) const {
    if (index >= 1 && index <= sql_.parameters) return {};
    return Fail(NewError("bind parameter " + std::to_string(index) + ": column index out of range"));
  }
  bool HasValue(int col) const {
    return result_ && row_ >= 0 && row_ < pq_.PQntuples(result_.get()) && col >= 0 &&
           col < pq_.PQnfields(result_.get()) && !pq_.PQgetisnull(result_.get(), row_, col);
  }
  bool Bool(int col) const { return pq_.PQgetvalue(result_.get(), row_, col)[0] == 't'; }

  const LibPq& pq_;
  PgConnection& conn_;
  NumberedSql sql_;
  std::vector<std::optional<std::string>> values_;
  ResultPtr result_{nullptr, ResultFree{&pq_}};
  int row_ = -1;
};

class PgConnection final : public Connection {
 public:
  PgConnection(const LibPq& pq, PGconn* conn, std::string location)
      : pq_(pq), conn_(conn), location_(std::move(location)) {}
  // A wait's LISTEN is taken back before the connection goes: through a
  // pooler it lands on a server connection that outlives this one.
  ~PgConnection() override {
    if (listening_ && pq_.PQstatus(conn_) == CONNECTION_OK && pq_.PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      pq_.PQclear(pq_.PQexec(conn_, "UNLISTEN *"));
    }
    pq_.PQfinish(conn_);
  }

  PGconn* conn() const { return conn_; }
  void SetChanges(const PGresult* res) {
    const char* tuples = pq_.PQcmdTuples(const_cast<PGresult*>(res));
    changes_ = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
  }

  Status Exec(std::string_view sql) override {
    std::string text(sql);
    ResultPtr res(pq_.PQexec(conn_, text.c_str()), ResultFree{&pq_});
    if (!res || !Succeeded(pq_, res.get())) return Fail(ResultError(pq_, conn_, res.get()));
    SetChanges(res.get());
    return {};
  }

  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql, Keep) override {
    return std::unique_ptr<Statement>(std::make_unique<PgStatement>(pq_, *this, NumberPlaceholders(sql)));
  }

  int64_t Changes() const override { return changes_; }

  Status Begin(TxKind kind) override {
    std::string sql = kind == TxKind::Immediate ? "BEGIN ISOLATION LEVEL READ COMMITTED; "
                                                : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; ";
    sql += kTransactionLimits;
    if (kind == TxKind::Immediate) sql += "SELECT pg_advisory_xact_lock(" + std::string(kWriterLockKey) + ")";
    auto st = Exec(sql);
    if (!st) {
      Rollback();
      return st;
    }
    writing_ = kind == TxKind::Immediate;
    return {};
  }
  // A writer's commit that the connection lost on the way may or may not
  // have been saved: that is no failure to run again blindly.
  Status Commit() override {
    std::string sql = writing_ ? "NOTIFY " + std::string(kChangeChannel) + "; COMMIT" : "COMMIT";
    auto st = Exec(sql);
    if (!st && writing_ && st.error().Is(ErrorKind::ConnectionLost)) {
      return Fail(OutcomeUnknownError(Wrap("during the commit", st.error())));
    }
    return st;
  }
  void Rollback() override {
    if (pq_.PQtransactionStatus(conn_) != PQTRANS_IDLE) (void)Exec("ROLLBACK");
    writing_ = false;
  }

  std::string Location() const override { return location_; }

  // The server's clock, in microseconds since the epoch, read exactly.
  Result<Time> Now() override {
    ResultPtr res(pq_.PQexec(conn_, "SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint"),
                  ResultFree{&pq_});
    if (!res || pq_.PQresultStatus(res.get()) != PGRES_TUPLES_OK || pq_.PQntuples(res.get()) != 1) {
      return Fail(Wrap("read the server's clock", ResultError(pq_, conn_, res.get())));
    }
    const int64_t micros = std::strtoll(pq_.PQgetvalue(res.get(), 0, 0), nullptr, 10);
    int64_t seconds = micros / 1000000, rest = micros % 1000000;
    if (rest < 0) {
      rest += 1000000;
      --seconds;
    }
    return Time{seconds, static_cast<int32_t>(rest * 1000)};
  }

  size_t MaxParameters() const override { return 65535; }

  bool Broken() const override { return pq_.PQstatus(conn_) == CONNECTION_BAD; }

  // libpq connects again with the parameters of the first connect.
  Status Reconnect() override {
    pq_.PQreset(conn_);
    writing_ = false;
    listening_ = false;
    if (pq_.PQstatus(conn_) == CONNECTION_OK) return {};
    return Fail(NewError("reconnect to " + location_ + ": " + TrimmedMessage(pq_.PQerrorMessage(conn_)),
                         ErrorKind::ConnectionLost));
  }

  // The version and the collation in one look. A database that has no
  // migrations table yet fails the statement (outside a transaction, so
  // nothing is left of it); CheckCollation then looks under the lock.
  Result<std::optional<int64_t>> ReadSchemaVersion() override {
    ResultPtr res(pq_.PQexec(conn_, ("SELECT (SELECT max(version) FROM schema_migrations), " + std::string(kCollationColumns) +
                                 " FROM pg_catalog.pg_database WHERE datname = current_database()")
                                    .c_str()),
                  ResultFree{&pq_});
    if (res && pq_.PQresultStatus(res.get()) == PGRES_FATAL_ERROR && pq_.PQstatus(conn_) == CONNECTION_OK) {
      const char* state = pq_.PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
      if (state && std::string_view(state) == kUndefinedTable) return std::optional<int64_t>();
    }
    if (!res || pq_.PQresultStatus(res.get()) != PGRES_TUPLES_OK || pq_.PQntuples(res.get()) != 1) {
      return Fail(ResultError(pq_, conn_, res.get()));
    }
    TRY(RefuseUnlessBytewise(res.get(), 1));
    return std::optional<int64_t>(std::strtoll(pq_.PQgetvalue(res.get(), 0, 0), nullptr, 10));
  }

  Status CheckCollation() override {
    ResultPtr res(pq_.PQexec(conn_, ("SELECT " + std::string(kCollationColumns) +
                                 " FROM pg_catalog.pg_database WHERE datname = current_database()")
                                    .c_str()),
                  ResultFree{&pq_});
    if (!res || pq_.PQresultStatus(res.get()) != PGRES_TUPLES_OK || pq_.PQntuples(res.get()) != 1) {
      return Fail(Wrap("read the database's collation", ResultError(pq_, conn_, res.get())));
    }
    return RefuseUnlessBytewise(res.get(), 0);
  }

  // Tables and indexes of the connection's schema.
  Result<bool> HasSchemaObjects(const std::vector<std::string>& names) override {
    std::string sql =
        "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
        " WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'i') AND c.relname IN (";
    for (size_t i = 0; i < names.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    PgStatement stmt(pq_, *this, NumberPlaceholders(sql));
    for (size_t i = 0; i < names.size(); ++i) TRY(stmt.BindText(static_cast<int>(i + 1), names[i], TextCopy::Borrow));
    TRY_ASSIGN(const bool row, stmt.Step());
    return row && stmt.Int(0) == static_cast<int64_t>(names.size());
  }

  // LISTEN on this connection, outside any transaction; notifications come
  // on its socket after each writer's commit. Where it cannot be had the
  // timed poll is all.
  Poller NewPoller(std::chrono::milliseconds interval) override {
    if (pq_.PQtransactionStatus(conn_) != PQTRANS_IDLE || !Exec("LISTEN " + std::string(kChangeChannel))) {
      return Poller(interval, ChangeWatch());
    }
    listening_ = true;
    PGconn* conn = conn_;
    const LibPq& pq = pq_;
    return Poller(interval, ChangeWatch(pq_.PQsocket(conn_), [&pq, conn] {
                    // A connection that broke counts as a change: the caller's
                    // next read reports it.
                    if (!pq.PQconsumeInput(conn)) return ChangeWatch::Seen::Closed;
                    ChangeWatch::Seen seen = ChangeWatch::Seen::Nothing;
                    while (PGnotify* note = pq.PQnotifies(conn)) {
                      pq.PQfreemem(note);
                      seen = ChangeWatch::Seen::Closed;  // delivered after its commit: complete
                    }
                    return seen;
                  }));
  }

  // The next transaction id the server will hand out: it moves with every
  // writing transaction of the server, this database's among them.
  int64_t ChangeCounter() override {
    ResultPtr res(pq_.PQexec(conn_, "SELECT txid_snapshot_xmax(txid_current_snapshot())"), ResultFree{&pq_});
    if (!res || pq_.PQresultStatus(res.get()) != PGRES_TUPLES_OK || pq_.PQntuples(res.get()) != 1) return -1;
    return std::strtoll(pq_.PQgetvalue(res.get(), 0, 0), nullptr, 10);
  }

  // The server keeps freed space for new rows; a vacuum makes it reusable
  // and returns what it can.
  Result<std::string> ReclaimSpace(Reclaim how) override {
    if (how == Reclaim::WhatIsFree) return std::string("none");
    TRY(Exec("VACUUM"), "vacuum");
    return std::string("vacuum");
  }

 private:
  // Every listing sorts text byte by byte, as SQLite does. The database's
  // own order is tested, not its name: a database whose libc collation is
  // "C" may still sort by an ICU locale.
  static constexpr std::string_view kCollationColumns = "'B' < 'a' AND 'Z' < '_' AND '_' < 'a', datcollate";
  static constexpr std::string_view kUndefinedTable = "42P01";

  Status RefuseUnlessBytewise(const PGresult* res, int column) const {
    if (std::string_view(pq_.PQgetvalue(res, 0, column)) == "t") return {};
    const std::string collation = pq_.PQgetvalue(res, 0, column + 1);
    std::string how = "CREATE DATABASE <name> TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'";
    // Its libc collation is right, so the server's default locale provider
    // (ICU) is what sorts.
    if (collation == "C" || collation == "POSIX") how += " LOCALE_PROVIDER libc";
    return Fail(ShownError(ErrorKind::Internal, "database " + location_ + " does not sort text byte by byte (collation " +
                                                    Quote(collation) + "), and listings must: create it with " + how));
  }


  const LibPq& pq_;
  PGconn* conn_;
  std::string location_;
  int64_t changes_ = 0;
  bool writing_ = false;
  bool listening_ = false;
};

Result<bool> PgStatement::Step() {
  if (!result_) {
    std::vector<const char*> params;
    params.reserve(values_.size());
    for (const auto& v : values_) params.push_back(v ? v->c_str() : nullptr);
    result_.reset(pq_.PQexecParams(conn_.conn(), sql_.text.c_str(), static_cast<int>(params.size()), nullptr,
                                   params.data(), nullptr, nullptr, 0));
    if (!result_ || !Succeeded(pq_, result_.get())) {
      Error error = ResultError(pq_, conn_.conn(), result_.get());
      result_.reset();
      return Fail(std::move(error));
    }
    conn_.SetChanges(result_.get());
    row_ = 0;
  } else {
    ++row_;
  }
  return row_ < pq_.PQntuples(result_.get());
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

Result<Db> OpenPostgres(std::string_view uri, std::string_view program) {
  TRY_ASSIGN(const LibPq* lib, LoadLibPq());
  const LibPq& pq = *lib;
  const std::string shown = ShownTarget(uri);
  const std::string dbname(uri), application(program.empty() ? "coord" : program);
  // Defaults first, so that the URI may choose otherwise; the program's name
  // last. TCP keepalives let the server notice a machine that vanished.
  const char* keywords[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "client_encoding", "dbname", "application_name", nullptr};
  const char* values[] = {"10", "1", "30", "10", "3", "UTF8", dbname.c_str(), application.c_str(), nullptr};
  PGconn* conn = pq.PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (!conn) return Fail(NewError("connect to " + shown + ": out of memory"));
  if (pq.PQstatus(conn) != CONNECTION_OK) {
    std::string message = TrimmedMessage(pq.PQerrorMessage(conn));
    pq.PQfinish(conn);
    return Fail(NewError("connect to " + shown + ": " + message));
  }
  pq.PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  return Db(std::make_unique<PgConnection>(pq, conn, shown));
}

}  // namespace db
