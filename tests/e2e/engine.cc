#include "engine.h"

#include <cstdlib>
#include <set>

#include "db/open.h"
#include "db/sqlite/sqlite.h"

namespace e2e {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string ServerUri(const std::string& database, const std::string& port) {
  return "postgresql:///" + database + "?host=" + Variable("COORD_TEST_PG_HOST") + "&port=" + port;
}

// One database per test path: a hash of the path, which is unique to the
// test's temporary directory.
std::string DatabaseName(const std::string& db_path) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : db_path) h = (h ^ c) * 1099511628211ull;
  char name[32];
  snprintf(name, sizeof(name), "t_%016llx", static_cast<unsigned long long>(h));
  return name;
}

void CreateDatabase(const std::string& name) {
  std::string port = Variable("COORD_TEST_PG_ADMIN_PORT");
  if (port.empty()) port = Variable("COORD_TEST_PG_PORT");
  auto admin = db::Open(ServerUri("postgres", port), "e2e");
  ASSERT_TRUE(admin) << admin.error().message;
  auto made = admin->Exec("CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");
  // Made already, by an earlier process of the same test.
  if (!made && made.error().message.find("already exists") == std::string::npos) {
    ADD_FAILURE() << "create database " << name << ": " << made.error().message;
  }
}

}  // namespace

bool OnPostgres() {
  static const bool on = !Variable("COORD_TEST_PG_HOST").empty();
  return on;
}

std::string DbLocation(const std::string& db_path) {
  if (!OnPostgres() || db::IsServerLocation(db_path)) return db_path;
  static std::set<std::string> made;
  const std::string name = DatabaseName(db_path);
  if (made.insert(name).second) CreateDatabase(name);
  return ServerUri(name, Variable("COORD_TEST_PG_PORT"));
}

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

}  // namespace e2e
