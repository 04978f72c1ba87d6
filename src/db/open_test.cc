/*
 * Tests opening a SQLite file and applying its schema, along with the embedded file lists behind
 * it. The tests call Open and ApplyMigrations separately, so a failure of one can be told from a
 * failure of the other. Object counts and settings are read through Scalar, while foreign keys and
 * column defaults are tried with real inserts.
 */
#include "db/open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "db/schema_files.h"

namespace db {
namespace {

namespace fs = std::filesystem;

// Each test works in a fresh temporary directory that is deleted with its contents when the test
// ends.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "open-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Reads the first column of the first row as an integer. The query has to return a row; a count(*)
// does so even when nothing matches.
int64_t Scalar(Db& db, const std::string& sql) {
  auto stmt = db.Prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  auto row = stmt->Step();
  EXPECT_TRUE(row && *row) << sql;
  return stmt->Int(0);
}

// Both engines' schemas are numbered alike, so that a migration is the same
// step on either.
TEST_F(OpenTest, SchemaFilesAreEmbeddedInByteOrderAndNumberedAlikeForBothEngines) {
  const auto& files = EmbeddedSchemaFiles(Engine::Sqlite);
  const auto& postgres = EmbeddedSchemaFiles(Engine::Postgres);
  // A new schema file changes this count and the last name checked below.
  ASSERT_EQ(files.size(), 13u);
  EXPECT_EQ(files.front().name, "001_inbox.sql");
  EXPECT_EQ(files.back().name, "019_write_scopes.sql");
  // Strictly less also rules out two files of the same name. The padded numbers make byte order
  // agree with numeric order: "009" sorts before "010", while "9" would sort after "10".
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].name, files[i].name);
  ASSERT_EQ(postgres.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(postgres[i].name, files[i].name);
}

TEST_F(OpenTest, PragmasAndSchema) {
  // Neither a nor a/b exists yet, so this also checks that Open creates the missing parent
  // directories.
  auto db = Open(dir_ + "/a/b/c.db");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(ApplyMigrations(*db));
  // SQLite keeps foreign_keys and busy_timeout per connection and not in the file, so they must be
  // read on the connection that Open returned.
  EXPECT_EQ(Scalar(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Scalar(*db, "PRAGMA busy_timeout"), 5000);
  // Names starting with sqlite_ belong to SQLite itself, such as the sqlite_sequence table that
  // AUTOINCREMENT brings, and are not counted.
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 21);
  // The indexes SQLite makes for UNIQUE and PRIMARY KEY are named sqlite_autoindex_..., so the
  // pattern passes over them.
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 14);
  // Foreign keys are enforced: a message needs its thread.
  auto bad = db->Execute("INSERT INTO messages (message_id, thread_id, from_agent, to_agent, kind, summary, "
                         "created_at) VALUES ('m','nope','a','b','task','s','t')");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("FOREIGN KEY constraint failed"), std::string::npos);
  // Defaults and AUTOINCREMENT as declared.
  ASSERT_TRUE(db->Execute("INSERT INTO runs (run_id, goal, created_at, updated_at) VALUES ('r','g','t','t')"));
  // The comparison is made in SQL, where a true condition reads as the integer 1.
  EXPECT_EQ(Scalar(*db, "SELECT status = 'active' AND summary = '' FROM runs"), 1);
  ASSERT_TRUE(db->Execute("INSERT INTO events (run_id, task_id, source, event_type, created_at) "
                          "VALUES ('r','','s','e','t')"));
  EXPECT_EQ(Scalar(*db, "SELECT payload_json = '{}' AND summary = '' FROM events"), 1);
  // SQLite adds a table's row to sqlite_sequence at the first insert into an AUTOINCREMENT table,
  // so this has to follow the insert above.
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM sqlite_sequence WHERE name = 'events'"), 1);
}

TEST_F(OpenTest, ReapplyingChangesNothingAndRestoresMissingObjects) {
  auto db = Open(dir_ + "/c.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(ApplyMigrations(*db));
  int64_t complete = Scalar(*db, "SELECT count(*) FROM sqlite_master");
  ASSERT_TRUE(db->Exec("DROP TABLE thread_reads"));  // its indexes go with it
  ASSERT_TRUE(ApplyMigrations(*db));
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM sqlite_master"), complete);
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name='idx_thread_reads_agent'"), 1);
  ASSERT_TRUE(ApplyMigrations(*db));
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM sqlite_master"), complete);
}

TEST_F(OpenTest, FailuresCarryTheirContext) {
  // A parent that is a file cannot become a directory.
  ASSERT_TRUE(fs::create_directory(dir_ + "/d"));
  { std::ofstream(dir_ + "/d/file") << "x"; }
  auto blocked = Open(dir_ + "/d/file/c.db");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("not a directory"), std::string::npos) << blocked.error().message;
  // A directory in place of the database file fails at the first pragma.
  ASSERT_TRUE(fs::create_directory(dir_ + "/isdir.db"));
  auto dir = Open(dir_ + "/isdir.db");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message.rfind("open sqlite database: ", 0) == 0 ||
              dir.error().message.rfind("apply pragma \"PRAGMA foreign_keys = ON;\": ", 0) == 0)
      << dir.error().message;
}

}  // namespace
}  // namespace db
