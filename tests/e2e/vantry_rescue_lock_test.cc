// A rescue prepares the new attempts' worktrees before it takes the
// database's write lock, with real processes and a real repository whose
// checkout blocks in a hook for as long as the test wants: workers go on
// writing meanwhile, and a task whose worker turns up during the checkout
// keeps its attempt while the worktree made for it is undone.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits up to a minute for a file that the checkout hook creates.
bool Appears(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (Present(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return Present(path);
}

// A repository with one commit and, beside it, a database with the run "r":
// the code task "api" (worker "backend"), dispatched into a worktree and
// never claimed, and "notes" (worker "writer"), claimed and in progress.
struct RescueFixture {
  TempDir dir;
  std::string repo, db;
  std::string api_thread, notes_thread;

  RescueFixture() {
    char real[PATH_MAX];
    repo = std::string(realpath(dir.path().c_str(), real) ? real : dir.path().c_str()) + "/repo";
    db = dir / "coord.db";
    EXPECT_EQ(RunTool({"git", "init", "-q", repo}).exit_code, 0);
    std::ofstream(repo + "/README") << "hello\n";
    auto first = RunTool({"sh", "-c",
                          "git add README && git -c user.name=t -c user.email=t@t -c commit.gpgsign=false "
                          "commit -qm first"},
                         repo);
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "api", "--title", "Add the endpoint", "--default-to",
                    "backend", "--acceptance-json", R"({"writes_code":true})"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "notes", "--title", "Release notes", "--default-to",
                    "writer"});
    MustVantry(db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", repo});
    MustVantry(db, {"dispatch", "--run", "r", "--task", "notes"});
    api_thread = ThreadOf("api");
    notes_thread = ThreadOf("notes");
    auto claimed = Inbox(db, {"--agent", "writer", "claim", "--thread", notes_thread});
    EXPECT_EQ(claimed.exit_code, 0) << claimed.err;
  }

  std::string ThreadOf(const std::string& task) {
    return QueryScalar(db, "SELECT thread_id FROM task_attempts WHERE task_id = '" + task + "' AND attempt_no = 1");
  }
  std::string Worktree(int attempt) {
    return repo + "/.vantry/worktrees/r/api/attempt-" + std::to_string(attempt);
  }
  std::string Branches() {
    // The attempts' branches; not the run's landing branch.
    auto r = RunTool({"git", "-C", repo, "branch", "--list", "--format=%(refname:short)", "vantry/*/*/*"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  std::string Attempts() {
    return QueryScalar(db,
                       "SELECT group_concat(line, ' ') FROM (SELECT task_id || attempt_no || '=' || status || '/' ||"
                       " coalesce(workspace_status, '-') AS line FROM task_attempts ORDER BY task_id, attempt_no) AS s");
  }
  // From now on every checkout reports that it started, then blocks until
  // the test creates "go" (or two minutes pass): the checkout takes exactly
  // as long as the test needs it to.
  void BlockCheckouts() {
    const std::string hook = repo + "/.git/hooks/post-checkout";
    std::ofstream(hook) << "#!/bin/sh\ntouch '" << dir.path() << "/started'\ni=0\nwhile [ ! -e '" << dir.path()
                        << "/go' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n";
    ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
  }
};

TEST(VantryRescueLock, WorkersWriteWhileARescueChecksOutAndARecoveredTaskKeepsItsAttempt) {
  struct Case {
    std::string name;
    bool worker_turns_up;  // api's worker claims its thread while the new worktree is checked out
    int exit_code;
    std::string err, attempts, branches;
    int worktrees;  // of attempt-1 and attempt-2, how many exist afterwards
  } cases[] = {
      {"still stalled: rescued", false, 0, "",
       "api1=cancelled/abandoned api2=dispatched/created notes1=running/active",
       "vantry/r/api/attempt-1\nvantry/r/api/attempt-2\n", 2},
      {"worker turned up: left alone", true, 10, "task api is not stalled\n",
       "api1=running/active notes1=running/active", "vantry/r/api/attempt-1\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RescueFixture f;
    f.BlockCheckouts();
    auto rescue = Start(kVantry, {"--db", f.db, "rescue", "--run", "r", "--task", "api", "--older-than", "0s"});
    ASSERT_TRUE(Appears(f.dir / "started"));

    // The checkout is blocked until "go", which comes only after these
    // writes: had the rescue the write lock, each would wait for it and
    // fail with "database is locked" once the busy timeout ran out.
    auto update = Inbox(f.db, {"--agent", "writer", "update", "--thread", f.notes_thread, "--status", "in_progress",
                               "--summary", "writing"});
    EXPECT_EQ(update.exit_code, 0) << update.err;
    if (c.worker_turns_up) {
      auto claimed = Inbox(f.db, {"--agent", "backend", "claim", "--thread", f.api_thread});
      EXPECT_EQ(claimed.exit_code, 0) << claimed.err;
    }
    auto reconciled = Vantry(f.db, {"reconcile", "--run", "r"});
    EXPECT_EQ(reconciled.exit_code, 0) << reconciled.err;
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM task_attempts WHERE task_id = 'api'"), "1");

    std::ofstream(f.dir / "go") << "";
    auto rescued = Finish(rescue);
    EXPECT_EQ(rescued.exit_code, c.exit_code) << rescued.out << rescued.err;
    EXPECT_EQ(rescued.err, c.err);
    EXPECT_EQ(f.Attempts(), c.attempts);
    EXPECT_EQ(f.Branches(), c.branches);
    EXPECT_TRUE(Present(f.Worktree(1) + "/README"));
    EXPECT_EQ(Present(f.Worktree(2)), c.worktrees == 2);
    if (c.worktrees == 2) {
      EXPECT_TRUE(Present(f.Worktree(2) + "/README"));
    }
    EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM threads WHERE thread_id = '" + f.notes_thread + "'"),
              "in_progress");
  }
}

}  // namespace
}  // namespace e2e
