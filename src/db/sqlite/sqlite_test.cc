/*
 * Runs the SQLite engine against a real file in a temporary directory. The fixture gives each test
 * two fresh tables, c referring to p, and the tests drive them through Db, reaching for the raw
 * handle only to lower a limit or a timeout. They pin down three contracts: how SQLite result
 * codes map to error kinds, how a row reader moves over columns and NULLs, and how a refused
 * binding stops its statement.
 */
#include "db/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/test_support.h"
#include "db/open.h"

namespace db {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open(path_);
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    ASSERT_TRUE(
        db_.Exec("CREATE TABLE p (id TEXT PRIMARY KEY, name TEXT UNIQUE, n INTEGER);"
                 "CREATE TABLE c (id TEXT REFERENCES p(id));"));
  }
  // Declaration order matters: path_ is built from tmp_, and destruction in reverse closes db_
  // before tmp_ goes away.
  test_support::TempDir tmp_;
  std::string path_ = tmp_ / "t.db";
  Db db_;
};

TEST_F(SqliteTest, FailuresAreClassifiedByResultCode) {
  // The row both duplicate cases collide with: the first repeats only its id, the second only its
  // name.
  ASSERT_TRUE(db_.Execute("INSERT INTO p VALUES (?, ?, ?)", "a", "x", 1));
  struct Case {
    std::string sql;
    ErrorKind kind;
  } cases[] = {
      {"INSERT INTO p VALUES ('a', 'y', 2)", ErrorKind::Duplicate},  // primary key
      {"INSERT INTO p VALUES ('b', 'x', 2)", ErrorKind::Duplicate},  // unique column
      {"INSERT INTO c VALUES ('missing')", ErrorKind::Internal},     // foreign key: not a duplicate
      {"SELECT nope FROM p", ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    auto st = db_.Execute(c.sql);
    ASSERT_FALSE(st) << c.sql;
    EXPECT_EQ(st.error().kind, c.kind) << c.sql << ": " << st.error().message;
  }

  // A second connection that cannot get the write lock in time is Busy.
  auto other = Open(path_);
  ASSERT_TRUE(other);
  // Cuts this connection's wait to 50 ms, so the blocked Begin below fails quickly.
  sqlite3_busy_timeout(SqliteHandle(*other), 50);
  // Immediate takes the write lock at once. After a plain BEGIN, which takes no lock until a
  // statement needs one, the second Begin would have nothing to wait for.
  auto held = Tx::Begin(db_, TxKind::Immediate);
  ASSERT_TRUE(held);
  auto blocked = Tx::Begin(*other, TxKind::Immediate);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Busy) << blocked.error().message;
  // Wrapping adds context to the message but must keep the kind, or callers further up could not
  // recognise a lock conflict.
  EXPECT_EQ(Wrap("claim thread", blocked.error()).kind, ErrorKind::Busy);
}

TEST_F(SqliteTest, RowReaderWalksColumnsInOrder) {
  ASSERT_TRUE(db_.Execute("INSERT INTO p VALUES (?, ?, ?), (?, NULL, NULL)", "a", "x", 7, "b"));
  auto stmt = db_.Query("SELECT id, name, n FROM p ORDER BY id");
  ASSERT_TRUE(stmt);
  struct Item {
    std::string id, name;
    int64_t n;
    bool name_null;
  };
  auto rows = stmt->All([](Row& r) {
    Item item;
    item.id = r.Text();
    // Looks at the next column without consuming it, so the Text call after it still reads name
    // and Int still reads n.
    item.name_null = r.NextIsNull();
    item.name = r.Text();
    item.n = r.Int();
    return item;
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "a");
  EXPECT_EQ((*rows)[0].name, "x");
  EXPECT_EQ((*rows)[0].n, 7);
  EXPECT_FALSE((*rows)[0].name_null);
  EXPECT_EQ((*rows)[1].name, "");  // NULL reads as empty
  EXPECT_EQ((*rows)[1].n, 0);
  EXPECT_TRUE((*rows)[1].name_null);

  auto none = db_.Query("SELECT id FROM p WHERE id = ?", "zzz");
  ASSERT_TRUE(none);
  auto one = none->One([](Row& r) { return r.Text(); });
  ASSERT_TRUE(one);
  // Finding no row is a success that holds an empty optional, not an error.
  EXPECT_FALSE(one->has_value());
}

// A value SQLite refuses to bind would leave its parameter NULL; the
// statement must then fail, naming the parameter, and write nothing, on
// every path a statement runs by: a cached Execute, and a prepared statement
// stepped by hand. After the failure the same statement runs again cleanly.
TEST_F(SqliteTest, ARefusedBindingFailsTheStatementInsteadOfRunningItWithNull) {
  sqlite3_limit(SqliteHandle(db_), SQLITE_LIMIT_LENGTH, 64);
  const std::string too_long(100, 'x');
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string message;
  } cases[] = {
      {"text over the length limit",
       [&]() -> Status {
         TRY(db_.Execute("INSERT INTO p VALUES (?, ?, ?)", "a", too_long, 1));
         return {};
       },
       "bind parameter 2: string or blob too big"},
      {"more values than parameters",
       [&]() -> Status {
         TRY(db_.Execute("INSERT INTO p VALUES (?, ?, ?)", "a", "x", 1, "extra"));
         return {};
       },
       "bind parameter 4: column index out of range"},
      {"a prepared statement stepped by hand",
       [&]() -> Status {
         TRY_ASSIGN(auto stmt, db_.Prepare("INSERT INTO p VALUES (?, ?, ?)"));
         // The chain returns no status, so the refusal of parameter 2 must be remembered until
         // Run, even though binding 3 succeeds afterwards.
         stmt.Bind(1, "a").Bind(2, too_long, Stmt::TextCopy::Borrow).Bind(3, 1);
         return stmt.Run();
       },
       "bind parameter 2: string or blob too big"},
      {"a parameter index of zero",
       [&]() -> Status {
         TRY_ASSIGN(auto stmt, db_.Prepare("INSERT INTO p VALUES (?, ?, ?)"));
         // Parameters count from 1. All three real ones are bound here, yet the refused index 0
         // must still fail the statement.
         stmt.Bind(0, "a").Bind(1, "a").Bind(2, "x").Bind(3, 1);
         return stmt.Run();
       },
       "bind parameter 0: column index out of range"},
  };
  for (const auto& c : cases) {
    auto ran = c.run();
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().message, c.message) << c.name;
    auto rows = db_.Query("SELECT count(*) FROM p");
    ASSERT_TRUE(rows);
    // The fallback of -1 keeps a missing row from passing as the expected count of 0.
    EXPECT_EQ(rows->One([](Row& r) { return r.Int(); })->value_or(-1), 0) << c.name;
  }
  ASSERT_TRUE(db_.Execute("INSERT INTO p VALUES (?, ?, ?)", "a", "x", 1));
  auto row = db_.Query("SELECT id || name || n FROM p");
  ASSERT_TRUE(row);
  // In SQL, joining with NULL gives NULL, so a binding lost after the earlier failures would read
  // as empty instead of "ax1".
  EXPECT_EQ(row->One([](Row& r) { return r.Text(); })->value_or(""), "ax1");
}

}  // namespace
}  // namespace db
