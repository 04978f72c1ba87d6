/*
 * Checks ApplyMigrations on real SQLite files in the states it may meet: empty, up to date, partly
 * migrated, made without records, newer than the program, and unable to take a migration. ApplyBy
 * builds the older states from the real migration texts, and a second connection to the same file
 * shows what a reopening does. Results are compared as text: Versions against Expected for the
 * records, and Contents or sqlite_master for the rest of the state.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/open.h"

namespace db {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own, removed afterwards together with the databases
// in it.
class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "migrations-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer and not
    // a constant.
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens without migrating, so that the test decides what state ApplyMigrations finds. The same
  // name used twice gives two connections to one file.
  Db OpenBare(const std::string& name) {
    auto db = Open(dir_ + "/" + name);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }
  std::string dir_;
};

// Puts a query's whole result into one string, columns joined by "|" and each row ended by a
// newline: a row of 'r1' and 'g' becomes "r1|g\n". An empty result is an empty string.
std::string Text(Db& db, const std::string& sql) {
  auto stmt = db.Prepare(sql);
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message;
  if (!stmt) return "";
  std::string out;
  EXPECT_TRUE(stmt->ForEach([&](Row& r) {
    for (int i = 0; i < stmt->ColumnCount(); ++i) out += (i ? "|" : "") + r.Text();
    out += "\n";
  }));
  return out;
}

// What a database holds, schema and rows, in one text to compare.
std::string Contents(Db& db) {
  std::string out = Text(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  for (const auto& table : {"runs", "threads", "schema_migrations"}) {
    // Preparing a SELECT on a missing table fails, so sqlite_master is asked first; a database
    // without schema_migrations can then be compared too.
    if (Text(db, std::string("SELECT name FROM sqlite_master WHERE name = '") + table + "'").empty()) continue;
    out += Text(db, std::string("SELECT * FROM ") + table + " ORDER BY 1");
  }
  return out;
}

const std::vector<Migration>& All() { return Migrations(Engine::Sqlite); }
int64_t Newest() { return All().back().version; }

std::string Versions(Db& db) { return Text(db, "SELECT version || ' ' || name FROM schema_migrations ORDER BY version"); }

// Both ends are included, and the lines have the format that Versions reads back, such as "1
// inbox\n", so the two strings can be compared directly.
std::string Expected(int64_t from, int64_t to) {
  std::string out;
  for (const auto& m : All()) {
    if (m.version >= from && m.version <= to) out += std::to_string(m.version) + " " + std::string(m.name) + "\n";
  }
  return out;
}

// Runs migrations 1..upto as statements, with or without their records:
// a database as an older program left it.
void ApplyBy(Db& db, int64_t upto, bool record) {
  // A failed ASSERT leaves only this helper, not the test that called it, and it compiles only
  // because the helper returns void.
  ASSERT_TRUE(db.Exec("BEGIN"));
  if (record) {
    ASSERT_TRUE(db.Exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,"
                        " applied_at TEXT NOT NULL)"));
  }
  for (const auto& m : All()) {
    if (m.version > upto) break;
    ASSERT_TRUE(db.Exec(m.text)) << m.version;
    if (record) {
      // 'then' is no real time, so these rows can later be told from those that ApplyMigrations
      // writes.
      ASSERT_TRUE(db.Execute("INSERT INTO schema_migrations VALUES (?, ?, 'then')", m.version, m.name));
    }
  }
  ASSERT_TRUE(db.Exec("COMMIT"));
}

TEST_F(MigrationsTest, EveryMigrationIsNumberedInOrderAndBothEnginesHaveTheSameOnes) {
  const auto& postgres = Migrations(Engine::Postgres);
  ASSERT_GE(All().size(), static_cast<size_t>(kUnrecordedVersion));
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(postgres.size(), All().size());
  for (size_t i = 0; i < All().size(); ++i) {
    // Versions start at 1 and leave no gap: index 0 holds version 1, index 10 holds version 11.
    EXPECT_EQ(All()[i].version, static_cast<int64_t>(i + 1)) << All()[i].name;
    EXPECT_EQ(postgres[i].version, All()[i].version);
    EXPECT_EQ(postgres[i].name, All()[i].name);
  }
  EXPECT_EQ(All().front().name, "inbox");
}

TEST_F(MigrationsTest, AFreshDatabaseRecordsEachMigrationOnceAndAReopeningWritesNothing) {
  Db db = OpenBare("fresh.db");
  ASSERT_TRUE(ApplyMigrations(db));
  EXPECT_EQ(Versions(db), Expected(1, Newest()));
  // One distinct time across all rows shows that they came from a single run.
  EXPECT_EQ(Text(db, "SELECT count(DISTINCT applied_at) FROM schema_migrations"), "1\n");
  const std::string before = Contents(db);
  // SQLite changes this value on a connection when another connection has committed to the file.
  // It means something only when compared on the same connection, so both reads go through db.
  const std::string data_version = Text(db, "PRAGMA data_version");
  Db again = OpenBare("fresh.db");
  ASSERT_TRUE(ApplyMigrations(again));
  EXPECT_EQ(Contents(again), before);
  EXPECT_EQ(Text(db, "PRAGMA data_version"), data_version);  // no other connection committed
}

// An up-to-date database is opened without the write lock: with another
// connection holding it, a lock would be waited for and then fail as busy.
TEST_F(MigrationsTest, AnUpToDateDatabaseOpensWhileAnotherConnectionHoldsTheWriteLock) {
  Db writer = OpenBare("locked.db");
  ASSERT_TRUE(ApplyMigrations(writer));
  ASSERT_TRUE(writer.Exec("BEGIN IMMEDIATE"));
  Db reader = OpenBare("locked.db");
  auto st = ApplyMigrations(reader);
  EXPECT_TRUE(st) << st.error().message;
  ASSERT_TRUE(writer.Exec("ROLLBACK"));
}

TEST_F(MigrationsTest, AnUnrecordedDatabaseIsStampedWithNothingElseChanged) {
  Db db = OpenBare("unrecorded.db");
  ApplyBy(db, kUnrecordedVersion, /*record=*/false);
  // A row made before the stamping shows that the data is kept as well as the tables.
  ASSERT_TRUE(db.Exec("INSERT INTO runs (run_id, goal, created_at, updated_at) VALUES ('r1', 'g', 't', 't')"));
  ASSERT_TRUE(ApplyMigrations(db));
  EXPECT_EQ(Versions(db), Expected(1, Newest()));
  EXPECT_EQ(Text(db, "SELECT run_id, goal FROM runs"), "r1|g\n");
  // Exactly what the later migrations make on top of the unrecorded ones.
  Db plain = OpenBare("plain.db");
  ApplyBy(plain, Newest(), /*record=*/false);
  // The plain database has no schema_migrations because it was built without records, so that
  // table is left out on both sides.
  const std::string shape = "SELECT type, name, sql FROM sqlite_master WHERE name <> 'schema_migrations' ORDER BY name";
  EXPECT_EQ(Text(db, shape), Text(plain, shape));
}

TEST_F(MigrationsTest, APartlyMigratedDatabaseGetsOnlyTheMigrationsItLacks) {
  Db db = OpenBare("partial.db");
  // Versions 1 to 5 are recorded, so ApplyMigrations has to begin at 6.
  ApplyBy(db, 5, /*record=*/true);
  ASSERT_TRUE(ApplyMigrations(db));
  const std::string versions = Versions(db);
  EXPECT_EQ(versions, Expected(1, Newest()));
  // The first five keep their own records; the rest were applied now.
  EXPECT_EQ(Text(db, "SELECT count(*) FROM schema_migrations WHERE applied_at = 'then'"), "5\n");
  // Migrating in two stages must end in the same objects as migrating from nothing in one run.
  Db fresh = OpenBare("fresh.db");
  ASSERT_TRUE(ApplyMigrations(fresh));
  const std::string objects = "SELECT type, name, sql FROM sqlite_master WHERE name <> 'schema_migrations' ORDER BY name";
  EXPECT_EQ(Text(db, objects), Text(fresh, objects));
}

TEST_F(MigrationsTest, ADatabaseOfANewerProgramIsRefusedAndLeftAsItIs) {
  Db db = OpenBare("newer.db");
  ASSERT_TRUE(ApplyMigrations(db));
  // One past the newest known version is the smallest number that has to be refused.
  ASSERT_TRUE(db.Execute("INSERT INTO schema_migrations VALUES (?, 'future', 't')", Newest() + 1));
  const std::string before = Contents(db);
  Db again = OpenBare("newer.db");
  auto st = ApplyMigrations(again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Shown(), "database schema version " + std::to_string(Newest() + 1) +
                                    " is newer than this program knows (" + std::to_string(Newest()) +
                                    "); use a newer inbox/vantry");
  EXPECT_EQ(st.error().kind, ErrorKind::Internal);
  // The refusal must come before any write, so the schema and the rows, the future record
  // included, read the same as before.
  EXPECT_EQ(Contents(again), before);
}

TEST_F(MigrationsTest, AFailingMigrationLeavesTheDatabaseAsItWas) {
  Db db = OpenBare("failing.db");
  // With 1 to 4 recorded, migration 5 is the first to run, so the failure comes from the table
  // made below.
  ApplyBy(db, 4, /*record=*/true);
  // Migration 5 indexes thread_reads; one without those columns makes it fail.
  ASSERT_TRUE(db.Exec("CREATE TABLE thread_reads (x TEXT)"));
  const std::string before = Contents(db);
  auto st = ApplyMigrations(db);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("apply schema migration 5 \"inbox_reads\""), std::string::npos) << st.error().message;
  // Read on the connection that failed: neither a changed object nor a record of migration 5 may
  // remain.
  EXPECT_EQ(Contents(db), before);
}

}  // namespace
}  // namespace db
