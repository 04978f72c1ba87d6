// Dispatch of code work into a real git repository: the attempt gets its own
// branch and worktree, and a dispatch that does not commit leaves neither.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "harness.h"

namespace e2e {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string Git(const std::string& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunTool(argv, repo);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// A repository with one commit beside a database outside it, and a run with
// a code task ("backend" worker) and a task that is not code work.
struct Fixture {
  TempDir dir;
  std::string repo, db;
  Fixture() {
    repo = Canonical(dir.path()) + "/repo";
    db = dir / "coord.db";
    EXPECT_EQ(RunTool({"git", "init", "-q", repo}).exit_code, 0);
    EXPECT_EQ(RunTool({"sh", "-c", "echo hello > README"}, repo).exit_code, 0);
    Git(repo, {"add", "README"});
    Git(repo, {"commit", "-qm", "first"});
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"run", "init", "--run", "r", "--goal", "g"},
             {"task", "add", "--run", "r", "--task", "api", "--title", "Add the endpoint", "--default-to", "backend"},
             {"task", "add", "--run", "r", "--task", "notes", "--title", "Release notes", "--default-to", "writer"}}) {
      auto r = Vantry(db, args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
  std::string Branches() { return Git(repo, {"branch", "--list", "--format=%(refname:short)", "vantry/*"}); }
  std::string Footprint() {
    return QueryScalar(db, "SELECT (SELECT count(*) FROM threads) || '/' || (SELECT count(*) FROM task_attempts) || "
                           "'/' || (SELECT count(*) FROM events) || '/' || (SELECT group_concat(status) FROM tasks)");
  }
};

TEST(VantryWorktree, CodeWorkIsDispatchedIntoItsOwnWorktree) {
  Fixture f;
  auto r = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto attempt = r.Json()["data"]["attempt"];
  std::string worktree = f.repo + "/.vantry/worktrees/r/api/attempt-1";
  EXPECT_EQ(attempt["branch_name"], "vantry/r/api/attempt-1");
  EXPECT_EQ(attempt["worktree_path"], worktree);
  EXPECT_EQ(attempt["base_ref"], "HEAD");
  EXPECT_EQ(attempt["base_commit"], Git(f.repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(attempt["workspace_status"], "created");
  EXPECT_TRUE(Exists(worktree + "/README"));
  EXPECT_EQ(Git(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "vantry/r/api/attempt-1");
  auto payload = r.Json()["data"]["message"]["payload_json"];
  EXPECT_EQ(payload["branch_name"], "vantry/r/api/attempt-1");
  EXPECT_EQ(payload["worktree_path"], worktree);
  EXPECT_EQ(QueryScalar(f.db, "SELECT branch_name || '|' || worktree_path || '|' || workspace_status FROM "
                              "task_attempts WHERE task_id = 'api'"),
            "vantry/r/api/attempt-1|" + worktree + "|created");
  // The workspace directory stays out of the repository's status.
  EXPECT_EQ(Git(f.repo, {"status", "--porcelain"}), "");

  // Work that is not code gets no worktree unless asked for one.
  auto notes = Vantry(f.db, {"dispatch", "--run", "r", "--task", "notes", "--repo-path", f.repo, "--json"});
  ASSERT_EQ(notes.exit_code, 0) << notes.err;
  EXPECT_FALSE(notes.Json()["data"]["attempt"].contains("worktree_path"));
  EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1");
}

TEST(VantryWorktree, AnExplicitWorkspaceRootGivesAnyTaskAWorktree) {
  Fixture f;
  auto r = Vantry(f.db, {"dispatch", "--run", "r", "--task", "notes", "--repo-path", f.repo, "--workspace-root",
                         "wt", "--base-ref", "HEAD"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Exists(f.repo + "/wt/r/notes/attempt-1/README"));
  EXPECT_EQ(QueryScalar(f.db, "SELECT base_ref FROM task_attempts"), "HEAD");
}

// Provisioning succeeded, then the attempt insert fails: the transaction is
// rolled back and the worktree and its branch are removed again.
TEST(VantryWorktree, ADispatchThatDoesNotCommitLeavesNoWorktreeAndNoBranch) {
  Fixture f;
  ASSERT_EQ(RunTool({"sqlite3", f.db,
                     "CREATE TRIGGER boom BEFORE INSERT ON task_attempts BEGIN SELECT RAISE(ABORT, 'boom'); END"})
                .exit_code,
            0);
  std::string before = f.Footprint();
  auto r = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_EQ(r.err, "insert task attempt: boom\n");
  EXPECT_FALSE(Exists(f.repo + "/.vantry/worktrees/r/api/attempt-1"));
  EXPECT_EQ(f.Branches(), "");
  EXPECT_EQ(Git(f.repo, {"worktree", "list", "--porcelain"}).find("attempt-1"), std::string::npos);
  EXPECT_EQ(f.Footprint(), before);

  // Once the obstacle is gone the same attempt number provisions cleanly.
  ASSERT_EQ(RunTool({"sqlite3", f.db, "DROP TRIGGER boom"}).exit_code, 0);
  auto again = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1");
}

TEST(VantryWorktree, RefusedWorkspacesWriteNothing) {
  Fixture f;
  std::string before = f.Footprint();
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--base-ref=--output=/tmp/x"}, "base-ref must resolve to a commit"},
      {{"--base-ref", "-h"}, "base-ref must resolve to a commit"},
      {{"--base-ref", "no-such-branch"}, "base-ref must resolve to a commit"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Vantry(f.db, args);
    EXPECT_EQ(r.exit_code, 30) << r.err;
    EXPECT_EQ(r.err, c.message + "\n");
  }
  auto outside = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.dir.path()});
  EXPECT_EQ(outside.exit_code, 30);
  EXPECT_EQ(outside.err, "repo-path must point to a Git worktree\n");
  EXPECT_EQ(f.Branches(), "");
  EXPECT_EQ(f.Footprint(), before);
}

}  // namespace
}  // namespace e2e
