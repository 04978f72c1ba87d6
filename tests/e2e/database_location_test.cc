// Which database a command uses without --db: found from the working
// directory upwards or through the git repository, named by `where`, and
// never made by a command that only reads. Also: reads of a run that is up
// to date write nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "engine.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

RunResult InboxIn(const std::string& cwd, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}) {
  return RunProgram(kInbox, args, cwd, env);
}
RunResult VantryIn(const std::string& cwd, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
  return RunProgram(kVantry, args, cwd, env);
}

TEST(DatabaseLocation, WhereNamesTheDatabaseAndWhy) {
  SKIP_ON_SERVER("the database file is found on disk");
  TempDir tmp;
  const std::string dir = Canonical(tmp.path());
  const std::string team = dir + "/team";  // holds a database
  fs::create_directories(team + "/src/deep");
  MustInbox(team + "/.agents/coord.db", {"init"});
  const std::string repo = dir + "/repo";  // a repository without one
  InitRepoWithCommit(repo);
  fs::create_directories(repo + "/src");
  fs::create_directories(dir + "/plain");
  // A work tree whose git directory is kept elsewhere is its own main one;
  // a linked worktree of a bare repository has no main one to share.
  Git(dir, {"init", "-q", "--separate-git-dir", dir + "/apart.git", dir + "/apart"});
  fs::create_directories(dir + "/apart/src");
  Git(dir, {"clone", "-q", "--bare", repo, dir + "/bare.git"});
  Git(dir + "/bare.git", {"worktree", "add", "-q", dir + "/bare-wt"});
  fs::create_directories(dir + "/bare-wt/sub");

  struct Case {
    std::string name, cwd;
    std::vector<std::string> args, env;
    std::string db, reason;
  } cases[] = {
      {"flag", team, {"--db", "other.db"}, {}, team + "/other.db", "--db"},
      {"flag over variable", team, {"--db", "other.db"}, {"COORD_DB=" + dir + "/env.db"}, team + "/other.db", "--db"},
      {"variable", team, {}, {"COORD_DB=" + dir + "/env.db"}, dir + "/env.db", "COORD_DB"},
      {"empty variable", team, {}, {"COORD_DB="}, team + "/.agents/coord.db", "found in current directory"},
      // A server's URI is no path below the working directory, and its
      // password is nobody's business but the server's.
      {"server in variable", team, {}, {"COORD_DB=postgresql://team:secretpw@/coord?host=/run/postgresql"},
       "postgresql://team@/coord?host=/run/postgresql", "COORD_DB"},
      {"server flag", team, {"--db", "postgres://team@db.example/coord?password=secretpw&sslmode=require"}, {},
       "postgres://team@db.example/coord?sslmode=require", "--db"},
      {"current directory", team, {}, {}, team + "/.agents/coord.db", "found in current directory"},
      {"parent directory", team + "/src/deep", {}, {}, team + "/.agents/coord.db", "found in parent directory"},
      {"repository subdirectory", repo + "/src", {}, {}, repo + "/.agents/coord.db",
       "new at the top of the repository"},
      {"repository top", repo, {}, {}, repo + "/.agents/coord.db", "new in current directory"},
      {"nothing", dir + "/plain", {}, {}, dir + "/plain/.agents/coord.db", "new in current directory"},
      {"separate git directory", dir + "/apart/src", {}, {}, dir + "/apart/.agents/coord.db",
       "new at the top of the repository"},
      {"worktree of a bare repository", dir + "/bare-wt/sub", {}, {}, dir + "/bare-wt/sub/.agents/coord.db",
       "new in current directory"},
  };
  for (const auto& c : cases) {
    for (const auto& program : {kInbox, kVantry}) {
      auto args = c.args;
      args.push_back("where");
      auto text = RunProgram(program, args, c.cwd, c.env);
      EXPECT_EQ(text.exit_code, 0) << c.name << text.err;
      EXPECT_EQ(text.out, c.db + " (" + c.reason + ")\n") << c.name;
      args.push_back("--json");
      auto json = RunProgram(program, args, c.cwd, c.env).Json();
      const nlohmann::json want = {{"ok", true}, {"command", "where"}, {"data", {{"db", c.db}, {"reason", c.reason}}}};
      EXPECT_EQ(json, want) << c.name;
    }
  }
  // Asking made nothing.
  EXPECT_FALSE(Exists(repo + "/.agents"));
  EXPECT_FALSE(Exists(dir + "/plain/.agents"));
  EXPECT_FALSE(Exists(team + "/other.db"));
}

// A worker that goes into its attempt worktree, or into a directory of the
// repository, talks to the leader's database at the top of the repository,
// and leaves no database of its own behind.
TEST(DatabaseLocation, WorkersInWorktreesAndSubdirectoriesFindTheRepositoryDatabase) {
  SKIP_ON_SERVER("the database file is found on disk");
  RepoFixture f;
  const std::string db = f.repo + "/.agents/coord.db";
  // The leader works at the top of the repository without --db; the
  // attempt worktrees live outside it, where no parent holds a database.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "init", "--run", "r", "--goal", "g"},
           {"task", "add", "--run", "r", "--task", "api", "--title", "Endpoint", "--default-to", "backend"}}) {
    auto r = VantryIn(f.repo, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  auto dispatched = VantryIn(
      f.repo, {"dispatch", "--run", "r", "--task", "api", "--workspace-root", f.dir / "worktrees", "--json"});
  ASSERT_EQ(dispatched.exit_code, 0) << dispatched.err;
  const auto data = dispatched.Json()["data"];
  const std::string worktree = data["attempt"]["worktree_path"];
  ASSERT_TRUE(worktree.starts_with(f.dir.path())) << worktree;
  // The payload names the database for a worker that starts anywhere else.
  EXPECT_EQ(data["message"]["payload_json"]["coord_db"], db);
  const std::string thread = data["thread"]["thread_id"];

  auto where = InboxIn(worktree, {"where"});
  EXPECT_EQ(where.out, db + " (repository of the worktree)\n");
  auto fetched = InboxIn(worktree, {"--agent", "backend", "fetch", "--json"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.Json()["data"]["threads"][0]["thread_id"], thread);
  auto claimed = InboxIn(worktree, {"--agent", "backend", "claim", "--thread", thread});
  EXPECT_EQ(claimed.exit_code, 0) << claimed.err;
  EXPECT_EQ(Git(worktree, {"status", "--porcelain"}), "");  // no .agents of its own

  const std::string deep = f.repo + "/src/deep";
  fs::create_directories(deep);
  EXPECT_EQ(InboxIn(deep, {"where"}).out, db + " (found in parent directory)\n");
  auto progress =
      InboxIn(deep, {"--agent", "backend", "update", "--thread", thread, "--summary", "halfway", "--status", "in_progress"});
  EXPECT_EQ(progress.exit_code, 0) << progress.err;
  EXPECT_FALSE(Exists(deep + "/.agents"));
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM messages WHERE summary = 'halfway' AND thread_id = '" + thread + "'"),
            "1");

  // From an unrelated directory, the payload's path reaches the same thread.
  TempDir elsewhere;
  auto shown = InboxIn(elsewhere.path(), {"--db", db, "show", "--thread", thread, "--json"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_FALSE(Exists(elsewhere / ".agents"));
}

// A read given a path where no database is (a typo in --db) answers as it
// would on an empty database, says so on standard error, and creates
// nothing; a command that writes still creates the file.
TEST(DatabaseLocation, ReadsOfAMissingDatabaseCreateNothing) {
  SKIP_ON_SERVER("the database file is found on disk");
  TempDir dir;
  const std::string empty = dir / "empty.db";
  MustInbox(empty, {"init"});
  const std::vector<std::vector<std::string>> reads = {
      {"inbox", "fetch", "--agent", "w"},
      {"inbox", "list"},
      {"inbox", "show", "--thread", "t1"},
      {"inbox", "wait-reply", "--thread", "t1", "--timeout-seconds", "1"},
      {"vantry", "run", "show", "--run", "r"},
      {"vantry", "status", "--run", "r"},
      {"vantry", "graph", "--run", "r"},
      {"vantry", "ready", "--run", "r"},
      {"vantry", "blocked", "--run", "r"},
      {"vantry", "stalled", "--run", "r"},
      {"vantry", "why", "--run", "r", "--task", "a"},
      {"vantry", "wait", "--run", "r", "--timeout-seconds", "1"},
      {"vantry", "council", "wait", "--run", "r", "--timeout-seconds", "1"},
  };
  for (const auto& read : reads) {
    const std::string& program = read[0] == "inbox" ? kInbox : kVantry;
    const std::vector<std::string> args(read.begin() + 1, read.end());
    for (const std::string json : {"", "--json"}) {
      auto with = [&](const std::string& db) {
        std::vector<std::string> line = {"--db", db};
        line.insert(line.end(), args.begin(), args.end());
        if (!json.empty()) line.push_back(json);
        return RunProgram(program, line, dir.path());
      };
      const std::string name = CommandLine(program, args) + " " + json;
      auto as_empty = with(empty);
      auto typo = with("cord.db");
      EXPECT_EQ(typo.exit_code, as_empty.exit_code) << name;
      EXPECT_NE(typo.exit_code, 50) << name << typo.err;
      EXPECT_EQ(typo.out, as_empty.out) << name;
      // A worker's commands also say where to look; under --json the
      // envelope answers, and nothing goes to standard error.
      const bool worker = program == kInbox && (args[0] == "fetch" || args[0] == "wait-reply" || args[0] == "workspace");
      EXPECT_EQ(typo.err, (json.empty() ? std::string("no database at cord.db") + (worker ? "; run `inbox where`" : "") +
                                              "\n"
                                        : std::string()) +
                              as_empty.err)
          << name;
      EXPECT_FALSE(Exists(dir / "cord.db")) << name;
    }
  }
  auto sent = InboxIn(dir.path(), {"--db", "cord.db", "send", "--from", "a", "--to", "b", "--subject", "s"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.err, "");
  EXPECT_TRUE(Exists(dir / "cord.db"));
}

// A run whose statuses are up to date is read without a write: no row
// changes, the run's updated_at included. A read that finds a status to
// refresh still writes it.
TEST(DatabaseLocation, ReadsOfAnUpToDateRunWriteNothing) {
  SKIP_ON_SERVER("the database file is found on disk");
  RunFixture f;
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "a", "--title", "A", "--default-to", "w"});
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "b", "--title", "B", "--default-to", "w"});
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "c", "--title", "C", "--depends-on", "a"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "a"});
  const std::string thread = ThreadOf(f.db, "a");
  const std::string before = DatabaseSnapshot(f.db);
  const std::vector<std::vector<std::string>> reads = {
      {"vantry", "run", "show", "--run", "r"}, {"vantry", "status", "--run", "r"},
      {"vantry", "graph", "--run", "r"},      {"vantry", "ready", "--run", "r"},
      {"vantry", "blocked", "--run", "r"},    {"vantry", "stalled", "--run", "r"},
      {"vantry", "why", "--run", "r", "--task", "a"},
      {"vantry", "why", "--run", "r", "--task", "c"},
      {"inbox", "list"},                      {"inbox", "fetch", "--agent", "w"},
      {"inbox", "show", "--thread", thread},
  };
  for (const auto& read : reads) {
    const std::vector<std::string> args(read.begin() + 1, read.end());
    auto r = read[0] == "inbox" ? Inbox(f.db, args) : Vantry(f.db, args);
    EXPECT_NE(r.exit_code, 50) << CommandLine(read[0], args) << r.err;
    EXPECT_EQ(DatabaseSnapshot(f.db), before) << CommandLine(read[0], args);
  }

  // A task left planned with nothing to wait for becomes ready on the next
  // look, and the run's status follows.
  const std::string readied = "SELECT count(*) FROM events WHERE event_type = 'task_ready' AND task_id = 'b'";
  const int readied_before = std::stoi(QueryScalar(f.db, readied));
  ShellSql(f.db, "UPDATE tasks SET status = 'planned' WHERE task_id = 'b'");
  auto shown = Vantry(f.db, {"run", "show", "--run", "r"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM tasks WHERE task_id = 'b'"), "ready");
  EXPECT_EQ(QueryScalar(f.db, readied), std::to_string(readied_before + 1));
}

}  // namespace
}  // namespace e2e
