// Dispatch of code work into a real git repository: the attempt gets its own
// branch and worktree, and a dispatch that does not commit leaves neither.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "harness.h"
#include "engine.h"

namespace e2e {
namespace {

void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// Waits up to 30 seconds for a file that a hook or filter creates.
bool AppearsSoon(const std::string& path) {
  for (int i = 0; i < 600 && !Exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return Exists(path);
}

// A script that reports it started, then blocks until the test says go (or
// 30 seconds pass), so a test controls exactly how long git is busy.
std::string BlockUntilGo(const std::string& dir) {
  return "touch '" + dir + "/started'; i=0; while [ ! -e '" + dir + "/go' ] && [ $i -lt 600 ]; do sleep 0.05; " +
         "i=$((i+1)); done";
}

// A repository with one commit beside a database outside it, and a run with
// a code task ("backend" worker) and a task that is not code work.
struct Fixture : RepoFixture {
  Fixture() {
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
    MustVantry(
        db, {"task", "add", "--run", "r", "--task", "api", "--title", "Add the endpoint", "--default-to", "backend"});
    MustVantry(db,
               {"task", "add", "--run", "r", "--task", "notes", "--title", "Release notes", "--default-to", "writer"});
  }
  std::string Hook() { return repo + "/.git/hooks/post-checkout"; }
  std::string Footprint() {
    return QueryScalar(db, "SELECT (SELECT count(*) FROM threads) || '/' || (SELECT count(*) FROM task_attempts) || "
                           "'/' || (SELECT count(*) FROM events) || '/' || (SELECT group_concat(status) FROM tasks)");
  }
};

// Outside any repository, a task taken for code work by its role or its
// acceptance criteria fails saying so and naming the ways out; nothing is
// written. --no-worktree turns the guess off (and only the guess).
TEST(VantryWorktree, TheCodeWorkGuessIsExplainedAndCanBeTurnedOff) {
  Fixture f;
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "fix", "--title", "Fix it", "--default-to", "w",
                    "--acceptance-json", "{\"kind\": \"code\"}"});
  TempDir elsewhere;  // no repository here
  const std::string ways = "; run inside the repository, pass --repo-path, or pass --no-worktree\n";
  struct Case {
    std::string task;
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {"api", {}, "task api was taken for code work because its role is \"backend\"" + ways},
      {"fix", {}, "task fix was taken for code work because its acceptance criteria name code work" + ways},
      {"api", {"--no-worktree", "--strict-worktree"},
       "--no-worktree cannot be combined with --workspace-root or --strict-worktree\n"},
      {"api", {"--no-worktree", "--workspace-root", f.dir / "w"},
       "--no-worktree cannot be combined with --workspace-root or --strict-worktree\n"},
  };
  const std::string before = f.Footprint();
  for (const auto& c : cases) {
    std::vector<std::string> args = {"dispatch", "--run", "r", "--task", c.task};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Vantry(f.db, args, elsewhere.path());
    EXPECT_EQ(r.exit_code, 30) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(f.Footprint(), before);

  auto plain = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--no-worktree", "--json"}, elsewhere.path());
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_FALSE(plain.Json()["data"]["attempt"].contains("worktree_path"));
  EXPECT_EQ(f.Branches(), "");
  // With the guess off, --repo-path alone asks for no worktree either.
  auto asked = Vantry(f.db, {"dispatch", "--run", "r", "--task", "fix", "--no-worktree", "--repo-path", f.repo});
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_EQ(f.Branches(), "");
}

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
  FailInserts(f.db, "task_attempts");
  std::string before = f.Footprint();
  auto r = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_EQ(r.err, "insert task attempt: boom\n");
  EXPECT_FALSE(Exists(f.repo + "/.vantry/worktrees/r/api/attempt-1"));
  EXPECT_EQ(f.Branches(), "");
  EXPECT_EQ(Git(f.repo, {"worktree", "list", "--porcelain"}).find("attempt-1"), std::string::npos);
  EXPECT_EQ(f.Footprint(), before);

  // Once the obstacle is gone the same attempt number provisions cleanly.
  StopFailingInserts(f.db, "task_attempts");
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
  // Nobody asked for the worktree: the error says why the task got one.
  EXPECT_EQ(outside.err, "task api was taken for code work because its role is \"backend\"; --repo-path \"" +
                             f.dir.path() + "\" is not in a Git worktree; fix it or pass --no-worktree\n");
  EXPECT_EQ(f.Branches(), "");
  EXPECT_EQ(f.Footprint(), before);
}

// Names that cannot exist are the leader's to change, and are refused before
// any branch, directory or row is made.
TEST(VantryWorktree, NamesThatCannotExistAreInvalidInput) {
  Fixture f;
  const std::string long_id(300, 'x');
  auto added = Vantry(f.db, {"task", "add", "--run", "r", "--task", long_id, "--title", "Long", "--default-to", "api"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  std::string before = f.Footprint();
  auto too_long = Vantry(f.db, {"dispatch", "--run", "r", "--task", long_id, "--repo-path", f.repo});
  EXPECT_EQ(too_long.exit_code, 30);
  EXPECT_EQ(too_long.err,
            "invalid input: task id is too long for an attempt branch and directory: it gives a 300-character name, "
            "the file system allows 255; use a shorter task id\n");

  Git(f.repo, {"branch", "vantry"});
  auto blocked = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  EXPECT_EQ(blocked.exit_code, 30);
  EXPECT_EQ(blocked.err,
            "invalid input: branch vantry/r/api/attempt-1 cannot be created because the branch vantry is in the way; "
            "rename it (git branch -m vantry <new name>) and dispatch again\n");
  EXPECT_FALSE(Exists(f.repo + "/.vantry"));
  EXPECT_EQ(f.Branches(), "");
  EXPECT_EQ(f.Footprint(), before);
}

// git can take seconds to check out a large tree. Meanwhile the database is
// not locked: a worker finishing its task, its progress, a leader's ready
// list and reconcile all go through at once instead of waiting for the
// dispatch (and failing after the busy timeout).
TEST(VantryWorktree, WorkersAndLeadersWriteWhileADispatchChecksOut) {
  Fixture f;
  auto notes = Vantry(f.db, {"dispatch", "--run", "r", "--task", "notes", "--repo-path", f.repo, "--json"});
  ASSERT_EQ(notes.exit_code, 0) << notes.err;
  const std::string thread = notes.Json()["data"]["thread"]["thread_id"];
  ASSERT_EQ(Inbox(f.db, {"--agent", "writer", "claim", "--thread", thread}).exit_code, 0);

  WriteExecutable(f.Hook(), "#!/bin/sh\n" + BlockUntilGo(f.dir.path()) + "\n");
  auto dispatch = Start(kVantry, {"--db", f.db, "dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  ASSERT_TRUE(AppearsSoon(f.dir / "started"));

  // The checkout is still waiting for "go", which comes only after these:
  // had the dispatch the write lock, each would fail after the busy timeout.
  auto update = Inbox(
      f.db, {"--agent", "writer", "update", "--thread", thread, "--status", "in_progress", "--summary", "writing"});
  EXPECT_EQ(update.exit_code, 0) << update.err;
  auto done = Inbox(f.db, {"--agent", "writer", "done", "--thread", thread, "--summary", "notes written"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  auto ready = Vantry(f.db, {"ready", "--run", "r"});
  EXPECT_EQ(ready.exit_code, 0) << ready.err;
  auto reconcile = Vantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(reconcile.exit_code, 0) << reconcile.err;
  EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM tasks WHERE task_id = 'notes'"), "done");
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM task_attempts WHERE task_id = 'api'"), "0");

  std::ofstream(f.dir / "go") << "";
  auto dispatched = Finish(dispatch);
  ASSERT_EQ(dispatched.exit_code, 0) << dispatched.err;
  EXPECT_EQ(QueryScalar(f.db, "SELECT status || ' ' || branch_name FROM task_attempts WHERE task_id = 'api'"),
            "dispatched vantry/r/api/attempt-1");
  EXPECT_EQ(QueryScalar(f.db, "SELECT status || ' ' || latest_attempt_no FROM tasks WHERE task_id = 'api'"),
            "dispatched 1");
  EXPECT_TRUE(Exists(f.Worktree("api") + "/README"));
}

// Leaders racing for one code task: git runs outside the database lock now,
// so the race is decided by the repository lock and the recording
// transaction. One attempt, one branch, one worktree; the others hear that
// the task is taken.
TEST(VantryWorktree, ConcurrentDispatchesOfOneCodeTaskGiveOneAttempt) {
  Fixture f;
  // Keep the winner inside git for a moment so the others really overlap.
  WriteExecutable(f.Hook(), "#!/bin/sh\nsleep 0.5\n");
  std::vector<Background> procs;
  for (int i = 0; i < 3; ++i) {
    procs.push_back(Start(kVantry, {"--db", f.db, "dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo}));
  }
  std::vector<int> codes;
  for (const auto& p : procs) {
    auto r = Finish(p);
    codes.push_back(r.exit_code);
    if (r.exit_code != 0) {
      EXPECT_EQ(r.err, "invalid state: task api is not ready for dispatch: it is dispatched\n");
    }
  }
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM task_attempts"), "1");
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM threads"), "1");
  EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1");
  EXPECT_TRUE(Exists(f.Worktree("api") + "/README"));
  EXPECT_EQ(Git(f.repo, {"status", "--porcelain"}), "");
}

// git can fail after it created the branch, registered the worktree and
// checked it out (a post-checkout hook that fails). The dispatch undoes all
// of it, so the next one is not blocked by "already exists".
TEST(VantryWorktree, AFailedCheckoutLeavesNothingBehind) {
  Fixture f;
  WriteExecutable(f.Hook(), "#!/bin/sh\necho hook says no\nexit 1\n");
  std::string before = f.Footprint();
  auto r = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_TRUE(r.err.starts_with("git worktree add -b vantry/r/api/attempt-1 " + f.Worktree("api") + " ")) << r.err;
  EXPECT_NE(r.err.find("hook says no"), std::string::npos);
  EXPECT_FALSE(Exists(f.Worktree("api")));
  EXPECT_EQ(f.Branches(), "");
  EXPECT_EQ(Git(f.repo, {"worktree", "list", "--porcelain"}).find("attempt-1"), std::string::npos);
  EXPECT_EQ(f.Footprint(), before);

  unlink(f.Hook().c_str());
  auto again = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1");
}

// A dispatch killed in the middle of a long checkout leaves what git had made
// so far. Ctrl-C lets git remove its half-made worktree, but not the branch
// it made first; SIGKILL leaves the worktree too, still marked as being
// added. Neither has an attempt or any work on it, so the next dispatch
// clears them and goes ahead.
TEST(VantryWorktree, AnInterruptedDispatchDoesNotBlockTheNextOne) {
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    Fixture f;
    Git(f.repo, {"config", "filter.slow.smudge", BlockUntilGo(f.dir.path()) + "; cat"});
    Git(f.repo, {"config", "filter.slow.clean", "cat"});
    std::ofstream(f.repo + "/.gitattributes") << "README filter=slow\n";
    Git(f.repo, {"add", ".gitattributes"});
    Git(f.repo, {"commit", "-qm", "slow checkout"});

    auto dispatch = Start(kVantry, {"--db", f.db, "dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo}, "",
                          ProcessGroup::Own);
    ASSERT_TRUE(AppearsSoon(f.dir / "started"));
    ASSERT_EQ(kill(-dispatch.pid, signal), 0);
    auto interrupted = Finish(dispatch);
    EXPECT_EQ(interrupted.exit_code, 128 + signal);
    // Until the last process of the group has gone, and those that git
    // started itself (in a group of their own, which ends with the leader)
    // are gone too.
    for (int i = 0; i < 200 && kill(-dispatch.pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ofstream(f.dir / "go") << "";
    for (int i = 0; i < 200 && !ProcessesWorkingIn(Canonical(f.dir.path())).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1");
    EXPECT_EQ(Exists(f.Worktree("api")), signal == SIGKILL);
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM task_attempts"), "0");

    auto again = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(QueryScalar(f.db, "SELECT attempt_no || ' ' || base_commit FROM task_attempts"),
              "1 " + Git(f.repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(Git(f.Worktree("api"), {"rev-parse", "--abbrev-ref", "HEAD"}), "vantry/r/api/attempt-1");
    EXPECT_EQ(Git(f.repo, {"worktree", "list", "--porcelain"}).find("locked"), std::string::npos);
  }
}

// The default database, .agents/coord.db below a leader working at the top
// of the repository, is not an uncommitted change; a real one is named.
TEST(VantryWorktree, TheDatabaseInsideTheRepositoryIsNotAChange) {
  SKIP_ON_SERVER("a database file inside the repository");
  Fixture f;
  const std::string db = ".agents/coord.db";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "init", "--run", "r", "--goal", "g"},
           {"task", "add", "--run", "r", "--task", "api", "--title", "Endpoint", "--default-to", "backend"},
           {"task", "add", "--run", "r", "--task", "ui", "--title", "Screen", "--default-to", "frontend"}}) {
    auto r = Vantry(db, args, f.repo);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // A waiting leader keeps the database open, so its -wal and -shm files
  // exist while the dispatch looks at the repository.
  std::string cursor = MaxEvent(f.repo + "/" + db);
  auto waiter = Start(kVantry,
                      {"--db", db, "wait", "--run", "r", "--after-event", cursor, "--for", "task_dispatched",
                       "--timeout-seconds", "30"},
                      f.repo);
  ASSERT_TRUE(AppearsSoon(f.repo + "/.agents/coord.db-shm"));
  auto r = Vantry(db, {"dispatch", "--run", "r", "--task", "api"}, f.repo);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto woke = Finish(waiter);
  EXPECT_EQ(woke.exit_code, 0) << woke.err;
  EXPECT_NE(woke.out.find("task_dispatched"), std::string::npos) << woke.out;

  // The first code dispatch of another run starts from HEAD (later ones
  // start from the run's landing branch), and so looks at the checkout.
  std::ofstream(f.repo + "/.agents/notes.txt") << "mine\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "init", "--run", "r2", "--goal", "g"},
           {"task", "add", "--run", "r2", "--task", "ui", "--title", "Screen", "--default-to", "frontend"}}) {
    auto made = Vantry(db, args, f.repo);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  auto dirty = Vantry(db, {"dispatch", "--run", "r2", "--task", "ui"}, f.repo);
  EXPECT_EQ(dirty.exit_code, 30);
  EXPECT_EQ(dirty.err,
            "invalid state: repository has uncommitted changes; specify --base-ref or clean the repo "
            "(first change: .agents/)\n");
}

}  // namespace
}  // namespace e2e
