/*
 * Checks the SQLite binding on a real file, with tables p and c created anew for each test. One
 * test provokes constraint, SQL and lock failures and compares the error kinds; the other reads
 * rows back and checks column order, NULL handling and the empty result.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>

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
  // Members are destroyed in reverse order, so db_ closes its file before tmp_ is destroyed.
  test_support::TempDir tmp_;
  std::string path_ = tmp_ / "t.db";
  Db db_;
};

TEST_F(SqliteTest, FailuresAreClassifiedByResultCode) {
  // Seeds the id and the name that the two duplicate cases below repeat, one each.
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
  // Only the second connection gets the short wait of 50 ms; it is the one that has to time out.
  sqlite3_busy_timeout(other->handle(), 50);
  // Holds the write lock without writing anything, because BEGIN IMMEDIATE claims it up front.
  auto held = Tx::Begin(db_, TxKind::Immediate);
  ASSERT_TRUE(held);
  auto blocked = Tx::Begin(*other, TxKind::Immediate);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Busy) << blocked.error().message;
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
    // Must come before the Text call for the same column: it peeks and does not advance, and Text
    // turns NULL into an empty string, which would hide the difference.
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
  // A query without rows yields an empty optional inside a successful result.
  EXPECT_FALSE(one->has_value());
}

}  // namespace
}  // namespace db
