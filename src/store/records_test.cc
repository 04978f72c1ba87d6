#include <gtest/gtest.h>

#include "db/sqlite/sqlite.h"
#include "store/records.h"

namespace store {
namespace {

// A thread may hold more messages than one statement can bind parameters;
// loading their artifacts must still work and keep each message's order.
TEST(Artifacts, LoadForMoreMessagesThanOneStatementMayBind) {
  auto opened = db::OpenSqlite(":memory:");
  ASSERT_TRUE(opened) << opened.error().message;
  db::Db db = std::move(*opened);
  sqlite3* h = db::SqliteHandle(db);
  ASSERT_TRUE(db.Exec("CREATE TABLE artifacts (artifact_id TEXT PRIMARY KEY, message_id TEXT, path TEXT, kind TEXT, "
                      "metadata_json TEXT, created_at TEXT)"));
  sqlite3_limit(h, SQLITE_LIMIT_VARIABLE_NUMBER, 7);

  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    std::string id = "m";
    id += std::to_string(i);
    ids.push_back(id);
    // Inserted newest path first within the same instant: rowid decides.
    for (const char* path : {"b", "a"})
      ASSERT_TRUE(db.Execute("INSERT INTO artifacts VALUES (?, ?, ?, 'file', '{}', '2026-01-01T00:00:00Z')",
                             id + path, id, std::string(path)));
  }
  ASSERT_TRUE(db.Execute("INSERT INTO artifacts VALUES ('other', 'not-asked', 'x', 'file', '{}', "
                         "'2026-01-01T00:00:00Z')"));

  auto loaded = LoadArtifactsForMessageIds(db, ids);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), ids.size());
  for (const auto& id : ids) {
    const auto& list = loaded->at(id);
    ASSERT_EQ(list.size(), 2u) << id;
    EXPECT_EQ(list[0].path, "b");
    EXPECT_EQ(list[1].path, "a");
  }
  auto none = LoadArtifactsForMessageIds(db, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace store
