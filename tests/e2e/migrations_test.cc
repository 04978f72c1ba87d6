// The schema's migrations as the programs meet them: a database of the
// release before migrations were recorded, one of a newer program, both
// engines building the same schema, and a server database that sorts text
// the wrong way.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "db/open.h"
#include "engine.h"
#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

std::string Newest() { return std::to_string(db::Migrations(db::Engine::Sqlite).back().version); }

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << path;
  return text.str();
}

// A database as the release before recorded migrations left it: a dump of
// one it made (a run with a plain and a pushed dispatch, a claimed, updated
// and finished thread with an artifact, a loose thread).
void LoadReleaseDatabase(const std::string& db) {
  const std::string fixtures = kSourceDir + "/tests/e2e/fixtures/";
  if (OnPostgres()) {
    ShellSql(db, FileText(fixtures + "legacy_postgres.sql"));
  } else {
    auto r = RunTool({"sqlite3", db, ".read " + fixtures + "legacy_sqlite.sql"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

std::map<std::string, std::string> RowCounts(const std::string& db) {
  std::map<std::string, std::string> out;
  for (const auto& table : SchemaTables(db)) out[table] = QueryScalar(db, "SELECT count(*) FROM " + table);
  return out;
}

std::string Payloads(const std::string& db) {
  return QueryScalar(db, "SELECT group_concat(message_id || ' ' || payload_json, '\n') FROM"
                         " (SELECT message_id, payload_json FROM messages ORDER BY message_id) AS m");
}

TEST(Migrations, ADatabaseOfTheReleaseBeforeIsStampedAndUpgradedWithItsRowsIntact) {
  for (const bool missing_table : {false, true}) {
    SCOPED_TRACE(missing_table ? "one table lost" : "as the release left it");
    TempDir dir;
    const std::string db = dir / "release.db";
    LoadReleaseDatabase(db);
    // The release made a table it lacked at its next opening; so does this.
    if (missing_table) ShellSql(db, "DROP TABLE council_reports");
    ASSERT_EQ(QueryScalar(db, "SELECT count(*) FROM task_attempts"), "3");
    const auto counts = RowCounts(db);
    const std::string payloads = Payloads(db);

    auto status = Vantry(db, {"status", "--run", "R1"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "run R1 status running\nplan\tdone\tPlan\ncode\tdispatched\tCode\ndocs\tdispatched\tDocs\n");

    EXPECT_EQ(QueryScalar(db, "SELECT count(*) || ' ' || min(version) || ' ' || max(version) FROM schema_migrations"),
              Newest() + " 1 " + Newest());
    EXPECT_EQ(QueryScalar(db, "SELECT name FROM schema_migrations WHERE version = 11"), "run_remotes");
    auto after = RowCounts(db);
    // Tables that later migrations add start empty.
    for (auto it = after.begin(); it != after.end();) {
      if (counts.contains(it->first) || it->first == "council_reports") {
        ++it;
        continue;
      }
      EXPECT_EQ(it->second, "0") << it->first;
      it = after.erase(it);
    }
    if (missing_table) {
      EXPECT_EQ(after["council_reports"], "0");
      after.erase("council_reports");
      auto expected = counts;
      expected.erase("council_reports");
      EXPECT_EQ(after, expected);
    } else {
      EXPECT_EQ(after, counts);
    }
    EXPECT_EQ(Payloads(db), payloads);
    // What the payloads said of the attempts and the leases is in columns.
    EXPECT_EQ(QueryScalar(db, "SELECT group_concat(task_id || ' ' || coalesce(remote, '-') || ' ' ||"
                              " coalesce(remote_url, '-'), ',') FROM"
                              " (SELECT task_id, remote, remote_url FROM task_attempts ORDER BY task_id) AS a"),
              "code - -,docs origin " + QueryScalar(db, "SELECT remote_url FROM task_attempts WHERE task_id = 'docs'") +
                  ",plan - -");
    EXPECT_NE(QueryScalar(db, "SELECT remote_url FROM task_attempts WHERE task_id = 'docs'"), "");
    EXPECT_EQ(QueryScalar(db, "SELECT lease_seconds FROM leases"), "600");

    // Reads and writes of the upgraded database go on where the release
    // left them.
    const std::string plan = QueryScalar(db, "SELECT thread_id FROM task_attempts WHERE task_id = 'plan'");
    auto show = Inbox(db, {"show", "--thread", plan, "--agent", "lead", "--json"});
    ASSERT_EQ(show.exit_code, 0) << show.err;
    const auto messages = show.Json()["data"]["messages"];
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0]["kind"], "task");
    EXPECT_EQ(messages[3]["kind"], "result");
    EXPECT_EQ(messages[3]["artifacts"].size(), 1u);
    auto fetch = Inbox(db, {"fetch", "--agent", "coder"});
    ASSERT_EQ(fetch.exit_code, 0) << fetch.err;
    EXPECT_NE(fetch.out.find("Code"), std::string::npos) << fetch.out;
    MustVantry(db, {"reconcile", "--run", "R1"});
    const std::string recorded = QueryScalar(db, "SELECT group_concat(version || applied_at, ',') FROM schema_migrations");
    MustInbox(db, {"init"});
    EXPECT_EQ(QueryScalar(db, "SELECT group_concat(version || applied_at, ',') FROM schema_migrations"), recorded);
  }
}

TEST(Migrations, ADatabaseOfANewerProgramIsRefusedWithExit50AndLeftUntouched) {
  TempDir dir;
  const std::string db = dir / "newer.db";
  MustInbox(db, {"init"});
  const std::string newer = std::to_string(std::stoll(Newest()) + 1);
  ShellSql(db, "INSERT INTO schema_migrations (version, name, applied_at) VALUES (" + newer + ", 'future', 'then')");
  const std::string before = QueryScalar(db, "SELECT count(*) FROM schema_migrations") + "/" +
                             QueryScalar(db, "SELECT count(*) FROM events");
  const std::string said =
      "database schema version " + newer + " is newer than this program knows (" + Newest() + "); use a newer inbox/vantry";
  auto send = Inbox(db, {"send", "--agent", "a", "--to", "b", "--subject", "s", "--body", "x"});
  EXPECT_EQ(send.exit_code, 50);
  EXPECT_EQ(send.out, "");
  EXPECT_NE(send.err.find(said), std::string::npos) << send.err;
  auto status = Vantry(db, {"status", "--run", "r", "--json"});
  EXPECT_EQ(status.exit_code, 50);
  EXPECT_EQ(status.Json()["error"]["message"], said);
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM schema_migrations") + "/" + QueryScalar(db, "SELECT count(*) FROM events"),
            before);
}

// How each engine lists a database's shape, row for row alike: columns
// (table, name, type, not null, place in the primary key), indexes made by
// the schema (name, table, unique, columns in order) and foreign keys
// (table, column, referenced table and column, on delete).
struct ShapeQueries {
  std::string columns, indexes, foreign_keys;
};

const ShapeQueries kSqliteShape = {
    "SELECT t.name, c.name, lower(c.type), c.\"notnull\" OR c.pk > 0, c.pk FROM sqlite_master t,"
    " pragma_table_info(t.name) c WHERE t.type = 'table' AND t.name NOT LIKE 'sqlite_%'",
    "SELECT i.name, t.name, i.\"unique\", group_concat(c.name, ',') FROM sqlite_master t,"
    " pragma_index_list(t.name) i, pragma_index_info(i.name) c WHERE t.type = 'table' AND i.origin = 'c'"
    " GROUP BY i.name, t.name, i.\"unique\"",
    "SELECT t.name, f.\"from\", f.\"table\", f.\"to\", lower(f.on_delete) FROM sqlite_master t,"
    " pragma_foreign_key_list(t.name) f WHERE t.type = 'table'"};

// SQLite keeps every row's insertion order as rowid, which it lists as no
// column; the tables whose order the programs read have it as a column on
// PostgreSQL.
const ShapeQueries kPostgresShape = {
    "SELECT c.table_name, c.column_name, c.data_type, c.is_nullable = 'NO',"
    " coalesce((SELECT k.ordinal_position FROM information_schema.table_constraints tc"
    "   JOIN information_schema.key_column_usage k ON k.constraint_name = tc.constraint_name"
    "    AND k.table_schema = tc.table_schema"
    "   WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = c.table_schema"
    "    AND tc.table_name = c.table_name AND k.column_name = c.column_name), 0)"
    " FROM information_schema.columns c WHERE c.table_schema = current_schema() AND c.column_name <> 'rowid'",
    "SELECT i.relname, t.relname, x.indisunique,"
    " (SELECT string_agg(a.attname, ',' ORDER BY k.n) FROM unnest(x.indkey) WITH ORDINALITY AS k(col, n)"
    "   JOIN pg_catalog.pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.col)"
    " FROM pg_catalog.pg_index x JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid"
    " JOIN pg_catalog.pg_class t ON t.oid = x.indrelid"
    " WHERE t.relnamespace = current_schema()::regnamespace AND NOT x.indisprimary",
    "SELECT t.relname, a.attname, ft.relname, fa.attname,"
    " CASE c.confdeltype WHEN 'c' THEN 'cascade' WHEN 'a' THEN 'no action' ELSE c.confdeltype::text END"
    " FROM pg_catalog.pg_constraint c JOIN pg_catalog.pg_class t ON t.oid = c.conrelid"
    " JOIN pg_catalog.pg_class ft ON ft.oid = c.confrelid"
    " CROSS JOIN LATERAL unnest(c.conkey, c.confkey) AS k(col, fcol)"
    " JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.col"
    " JOIN pg_catalog.pg_attribute fa ON fa.attrelid = c.confrelid AND fa.attnum = k.fcol"
    " WHERE c.contype = 'f' AND t.relnamespace = current_schema()::regnamespace"};

template <class Each>
void ForEachRow(db::Db& db, const std::string& sql, Each each) {
  auto stmt = db.Prepare(sql);
  ASSERT_TRUE(stmt) << sql << ": " << stmt.error().message;
  auto st = stmt->ForEach(each);
  EXPECT_TRUE(st) << sql << ": " << st.error().message;
}

// One line per column, index and foreign key; types by family (an INTEGER
// and a BIGINT are both 64-bit integers where each engine has them).
std::set<std::string> Shape(db::Db& db, const ShapeQueries& queries) {
  std::set<std::string> out;
  ForEachRow(db, queries.columns, [&](db::Row& r) {
    const std::string table = r.Text(), column = r.Text(), type = r.Text();
    const std::string family = type.find("int") != std::string::npos ? "integer" : type;
    const std::string nn = r.Int() ? "not null" : "null";
    out.insert("column " + table + "." + column + " " + family + " " + nn + " pk" + std::to_string(r.Int()));
  });
  ForEachRow(db, queries.indexes, [&](db::Row& r) {
    const std::string index = r.Text(), table = r.Text();
    const std::string unique = r.Int() ? "unique " : "";
    out.insert("index " + index + " " + unique + "on " + table + "(" + r.Text() + ")");
  });
  ForEachRow(db, queries.foreign_keys, [&](db::Row& r) {
    const std::string table = r.Text(), from = r.Text(), to_table = r.Text(), to = r.Text();
    out.insert("foreign key " + table + "." + from + " -> " + to_table + "." + to + " on delete " + r.Text());
  });
  return out;
}

std::string Lines(const std::set<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Whatever text each engine's migrations run, the schemas they leave are
// the same: tables, columns, keys, indexes and foreign keys.
TEST(Migrations, BothEnginesBuildTheSameSchema) {
  if (!OnPostgres()) GTEST_SKIP() << "needs a PostgreSQL server (COORD_TEST_PG_HOST)";
  TempDir dir;
  auto sqlite = db::OpenDatabase(dir / "shape-sqlite.db-file");
  ASSERT_TRUE(sqlite) << sqlite.error().message;
  const std::string pg = dir / "shape.db";
  MustInbox(pg, {"init"});
  db::Db postgres = OpenTestDatabase(pg);
  const auto sqlite_shape = Shape(*sqlite, kSqliteShape);
  ASSERT_GT(sqlite_shape.size(), 100u);
  EXPECT_EQ(Lines(Shape(postgres, kPostgresShape)), Lines(sqlite_shape));
}

// A server database whose text does not sort byte by byte would give every
// listing another order: it is refused before anything is made in it, by
// every command, reads too.
TEST(Migrations, AServerDatabaseThatDoesNotSortByteByByteIsRefusedAndLeftEmpty) {
  if (!OnPostgres()) GTEST_SKIP() << "needs a PostgreSQL server (COORD_TEST_PG_HOST)";
  struct Case {
    std::string name, options;
  };
  const std::vector<Case> cases = {
      {"coord_icu", "TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en' LC_COLLATE 'C' LC_CTYPE 'C'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string uri = ServerDatabase(c.name, c.options);
    ASSERT_FALSE(uri.empty());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--db", uri, "init"}, {"--db", uri, "fetch", "--agent", "w"}, {"--db", uri, "--json", "init"}}) {
      auto r = RunProgram(kInbox, args);
      EXPECT_EQ(r.exit_code, 50);
      const std::string said = r.out.empty() ? r.err : r.Json()["error"]["message"].get<std::string>();
      EXPECT_NE(said.find("does not sort text byte by byte"), std::string::npos) << said;
      EXPECT_NE(said.find("CREATE DATABASE <name> TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'"), std::string::npos)
          << said;
    }
    auto check = db::Open(uri, "e2e");
    ASSERT_TRUE(check) << check.error().message;
    auto stmt = check->Prepare("SELECT count(*) FROM pg_catalog.pg_class WHERE relnamespace = current_schema()::regnamespace");
    ASSERT_TRUE(stmt);
    auto count = stmt->One([](db::Row& r) { return r.Int(); });
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(**count, 0);
  }
}

}  // namespace
}  // namespace e2e
