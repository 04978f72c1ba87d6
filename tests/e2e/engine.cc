#include "engine.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "db/open.h"
#include "db/sqlite/sqlite.h"
#include "harness.h"

namespace e2e {
namespace {

// An unset variable and an empty one both come back as "", so the callers treat them alike.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// With no host before the path, libpq takes it from the host parameter, which may be a socket
// directory. The values are inserted without percent-encoding.
std::string ServerUri(const std::string& database, const std::string& port) {
  return "postgresql:///" + database + "?host=" + Variable("COORD_TEST_PG_HOST") + "&port=" + port;
}

// One database per test path: a hash of the path, which is unique to the
// test's temporary directory.
std::string DatabaseName(const std::string& db_path) {
  // Each byte is xored in and the product wraps modulo 2^64. There is no per-process seed, so
  // several processes of one test arrive at the same name.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : db_path) h = (h ^ c) * 1099511628211ull;
  char name[32];
  // Zero-padded to 16 hex digits, the name is always 18 characters. Being lower case and starting
  // with a letter, it needs no quoting in SQL.
  snprintf(name, sizeof(name), "t_%016llx", static_cast<unsigned long long>(h));
  return name;
}

// The SQLite functions the tests' own queries use (times and lists), so
// that one query text serves both engines; the programs use none of them.
constexpr const char* kSqliteFunctions = R"SQL(
CREATE FUNCTION sqlite_time(t TEXT, mods TEXT[]) RETURNS TIMESTAMPTZ LANGUAGE plpgsql AS $$
DECLARE
  r TIMESTAMPTZ := CASE WHEN t = 'now' THEN clock_timestamp() ELSE t::TIMESTAMPTZ END;
  m TEXT;
BEGIN
  FOREACH m IN ARRAY mods LOOP
    r := r + m::INTERVAL;
  END LOOP;
  RETURN r;
END
$$;
CREATE FUNCTION julianday(t TEXT, VARIADIC mods TEXT[] DEFAULT '{}') RETURNS DOUBLE PRECISION LANGUAGE sql AS $$
  SELECT extract(epoch FROM sqlite_time(t, mods))::DOUBLE PRECISION / 86400.0 + 2440587.5
$$;
CREATE FUNCTION strftime(fmt TEXT, t TEXT, VARIADIC mods TEXT[] DEFAULT '{}') RETURNS TEXT LANGUAGE sql AS $$
  SELECT replace(replace(replace(replace(replace(replace(replace(fmt,
    '%Y', to_char(u, 'YYYY')), '%m', to_char(u, 'MM')), '%d', to_char(u, 'DD')), '%H', to_char(u, 'HH24')),
    '%M', to_char(u, 'MI')), '%S', to_char(u, 'SS')), '%f', to_char(u, 'SS.MS'))
  FROM (SELECT sqlite_time(t, mods) AT TIME ZONE 'UTC' AS u) AS given
$$;
CREATE FUNCTION group_concat_step(acc TEXT, val TEXT, sep TEXT) RETURNS TEXT LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN val IS NULL THEN acc WHEN acc IS NULL THEN val ELSE acc || sep || val END
$$;
CREATE FUNCTION group_concat_step(acc TEXT, val TEXT) RETURNS TEXT LANGUAGE sql IMMUTABLE AS $$
  SELECT group_concat_step(acc, val, ',')
$$;
CREATE AGGREGATE group_concat(TEXT, TEXT) (SFUNC = group_concat_step, STYPE = TEXT);
CREATE AGGREGATE group_concat(TEXT) (SFUNC = group_concat_step, STYPE = TEXT);
CREATE FUNCTION printf(fmt TEXT, i BIGINT) RETURNS TEXT LANGUAGE sql IMMUTABLE AS $$
  SELECT replace(fmt, '%02d', lpad(i::TEXT, 2, '0'))
$$;
)SQL";

std::string AdminPort() {
  std::string port = Variable("COORD_TEST_PG_ADMIN_PORT");
  return port.empty() ? Variable("COORD_TEST_PG_PORT") : port;
}

// A failed ASSERT returns from this function only: the test is marked failed, but the caller
// carries on.
void CreateDatabase(const std::string& name) {
  const std::string port = AdminPort();
  auto admin = db::Open(ServerUri("postgres", port), "e2e");
  ASSERT_TRUE(admin) << admin.error().message;
  // PostgreSQL accepts an encoding or locale that differs from the template's only with template0.
  // The C collation orders text by bytes, as SQLite does by default.
  auto made = admin->Exec("CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");
  // Made already, by an earlier process of the same test.
  if (!made && made.error().message.find("already exists") == std::string::npos) {
    ADD_FAILURE() << "create database " << name << ": " << made.error().message;
    return;
  }
  // Only the process that made the database loads the functions: they are created without OR
  // REPLACE, so a second load would fail.
  if (!made) return;
  auto db = db::Open(ServerUri(name, port), "e2e");
  ASSERT_TRUE(db) << db.error().message;
  auto shims = db->Exec(kSqliteFunctions);
  ASSERT_TRUE(shims) << shims.error().message;
}

// A test database: an absolute path of a ".db" file, the form every test
// gives, in plain ASCII; anything else (a relative name, a path a test made
// bad on purpose)
// is passed on as it is.
bool IsTestDatabasePath(const std::string& path) {
  return path.starts_with('/') && path.ends_with(".db") &&
         std::all_of(path.begin(), path.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

bool OnPostgres() {
  // Read once per process; changing the variable later does not switch the engine.
  static const bool on = !Variable("COORD_TEST_PG_HOST").empty();
  return on;
}

bool ThroughPooler() {
  const std::string admin = Variable("COORD_TEST_PG_ADMIN_PORT");
  return OnPostgres() && !admin.empty() && admin != Variable("COORD_TEST_PG_PORT");
}

std::string DbLocation(const std::string& db_path) {
  if (!OnPostgres() || !IsTestDatabasePath(db_path)) return db_path;
  static std::set<std::string> made;
  const std::string name = DatabaseName(db_path);
  // The name is recorded before the creation is tried, so a failure is reported once and not
  // retried by later calls in this process.
  if (made.insert(name).second) CreateDatabase(name);
  return ServerUri(name, Variable("COORD_TEST_PG_PORT"));
}

// EXPECT is used since ASSERT cannot return from a function with a value. The result of the drop
// is ignored; if the old database is still there, the create fails and reports it.
std::string ServerDatabase(const std::string& name, const std::string& options) {
  auto admin = db::Open(ServerUri("postgres", AdminPort()), "e2e");
  EXPECT_TRUE(admin) << admin.error().message;
  if (!admin) return "";
  (void)admin->Exec("DROP DATABASE IF EXISTS " + name);
  auto made = admin->Exec("CREATE DATABASE " + name + " " + options);
  EXPECT_TRUE(made) << made.error().message;
  return ServerUri(name, Variable("COORD_TEST_PG_PORT"));
}

std::vector<std::string> LocatedArguments(std::vector<std::string> args) {
  // Starting at 1 keeps args[i - 1] in range, and a trailing "--db" without a value stays as it
  // is.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "--db") args[i] = DbLocation(args[i]);
  }
  return args;
}

std::vector<std::string> LocatedEnvironment(std::vector<std::string> env) {
  for (auto& e : env) {
    // 9 is the length of "COORD_DB=", so a variable set to nothing stays empty. A value that is
    // already a URI does not start with '/' and passes through DbLocation unchanged.
    if (e.starts_with("COORD_DB=") && e.size() > 9) e = "COORD_DB=" + DbLocation(e.substr(9));
  }
  return env;
}

// On a server `writable` has no effect. After a failure the caller gets a Db that is not open, and
// must check is_open() before using it, as TableNames does.
db::Db OpenTestDatabase(const std::string& db_path, bool writable) {
  auto opened = OnPostgres() ? db::Open(DbLocation(db_path), "e2e")
                             : db::OpenSqlite(db_path, writable ? db::SqliteMode::ReadWrite : db::SqliteMode::ReadOnly);
  if (!opened) {
    ADD_FAILURE() << "cannot open " << db_path << ": " << opened.error().message;
    return db::Db();
  }
  return std::move(*opened);
}

std::vector<std::string> TableNames(const std::string& db_path) {
  db::Db db = OpenTestDatabase(db_path);
  std::vector<std::string> names;
  if (!db.is_open()) return names;
  auto stmt = db.Prepare(OnPostgres() ? "SELECT table_name FROM information_schema.tables"
                                        " WHERE table_schema = current_schema() ORDER BY 1"
                                      : "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message;
    return names;
  }
  auto all = stmt->All([](db::Row& r) { return r.Text(); });
  if (all) names = std::move(*all);
  return names;
}

void FailInserts(const std::string& db_path, const std::string& table, const std::string& when) {
  if (OnPostgres()) {
    // OR REPLACE is needed because StopFailingInserts drops the trigger but leaves the function
    // behind. PostgreSQL also requires the parentheses around the WHEN condition.
    ShellSql(db_path,
             "CREATE OR REPLACE FUNCTION boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'boom'; "
             "END $$; CREATE TRIGGER boom BEFORE INSERT ON " + table + " FOR EACH ROW" +
                 (when.empty() ? "" : " WHEN (" + when + ")") + " EXECUTE FUNCTION boom()");
  } else {
    ShellSql(db_path, "CREATE TRIGGER boom BEFORE INSERT ON " + table + (when.empty() ? "" : " WHEN " + when) +
                          " BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }
}

void StopFailingInserts(const std::string& db_path, const std::string& table) {
  // PostgreSQL's trigger names belong to a table, SQLite's to the whole database, so only the
  // former names the table here.
  ShellSql(db_path, OnPostgres() ? "DROP TRIGGER boom ON " + table : std::string("DROP TRIGGER boom"));
}

std::vector<std::string> SchemaTables(const std::string& db_path) {
  std::vector<std::string> names = TableNames(db_path);
  std::erase_if(names, [](const std::string& n) { return n.starts_with("sqlite_") || n == "schema_migrations"; });
  return names;
}

std::string RestartableCluster() {
  const char* dir = std::getenv("COORD_TEST_PG_CLUSTER");
  return OnPostgres() && dir ? dir : "";
}

// Call only when RestartableCluster() is not empty; otherwise the script gets an empty folder
// argument.
std::vector<std::string> ServerCommand(const std::string& verb) {
  return {"bash", kSourceDir + "/scripts/pg_cluster.sh", verb, RestartableCluster()};
}

std::string ServerShellCommand(const std::string& verb) {
  std::string line;
  // Quoting each word keeps spaces in paths intact, as in 'bash' '/my src/scripts/pg_cluster.sh'
  // 'stop-server' '/tmp/c'. A word must not contain a single quote itself.
  for (const auto& word : ServerCommand(verb)) line += (line.empty() ? "'" : " '") + word + "'";
  return line;
}

}  // namespace e2e
