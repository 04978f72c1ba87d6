// A worker's work is never lost or shared by accident, with real git and real
// processes: ids that clean alike get worktrees of their own, leftover
// clearing never takes what is recorded or what it did not make, forced
// cleanup keeps uncommitted work in a ref first, git runs under a time limit,
// and one dirty worktree does not stop a cleanup of the rest.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "terminal_run.h"
#include "fixtures.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Waits up to 30 seconds for a process to be gone; true when it is.
bool ProcessGoneSoon(pid_t pid) {
  for (int i = 0; i < 600 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return kill(pid, 0) != 0;
}

// A repository with one commit, a database beside it and the run "r" with
// code tasks (worker "backend") added on demand.
struct Fixture : RepoFixture {
  std::string root = repo + "/.vantry/worktrees";

  Fixture() { MustVantry(db, {"run", "init", "--run", "r", "--goal", "Keep the work"}); }
  void AddCodeTask(const std::string& task) {
    MustVantry(db, {"task", "add", "--run", "r", "--task", task, "--title", "Work on " + task, "--default-to",
                    "backend", "--acceptance-json", R"({"writes_code":true})"});
  }
  RunResult Dispatch(const std::string& task, const std::vector<std::string>& env = {}) {
    return RunProgram(kVantry, {"--db", db, "dispatch", "--run", "r", "--task", task, "--repo-path", repo, "--json"},
                      "", env);
  }
  // The recorded worktree path of the task's latest attempt.
  std::string RecordedWorktree(const std::string& task) {
    return QueryScalar(
        db, "SELECT worktree_path FROM task_attempts WHERE task_id = '" + task + "' ORDER BY attempt_no DESC LIMIT 1");
  }
  void Finish(const std::string& task, const std::string& how) {
    const std::string thread = ThreadOf(db, task);
    MustInbox(db, {"claim", "--thread", thread, "--agent", "backend"});
    MustInbox(db, {how, "--thread", thread, "--agent", "backend", "--summary", how});
    MustVantry(db, {"reconcile", "--run", "r"});
  }
  std::string Attempts() const { return AttemptStates(db); }
  void Hook(const std::string& name, const std::string& script) {
    std::string path = repo + "/.git/hooks/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    chmod(path.c_str(), 0755);
  }
};

// --- distinct names ---------------------------------------------------------------

// The reproduction of the lost work: a dispatch of T.1, uncommitted work and
// a commit in its worktree, then dispatches of T-1 and T_1. Each gets its own
// directory and branch, and T.1's work is untouched.
TEST(VantryWorkSafety, IdsThatCleanAlikeGetWorktreesAndBranchesOfTheirOwn) {
  Fixture f;
  for (const std::string task : {"T.1", "T-1", "T_1"}) f.AddCodeTask(task);
  auto first = f.Dispatch("T.1");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string t_dot = f.RecordedWorktree("T.1");
  std::ofstream(t_dot + "/draft.txt") << "not committed\n";
  CommitFile(t_dot, "done.txt", "done.txt\n", "add done.txt");
  const std::string t_dot_tip = Git(t_dot, {"rev-parse", "HEAD"});

  for (const std::string task : {"T-1", "T_1"}) {
    auto r = f.Dispatch(task);
    ASSERT_EQ(r.exit_code, 0) << task << ": " << r.err;
  }
  struct Expected {
    std::string task, segment;
  } expected[] = {{"T-1", "T-1"}, {"T.1", "T-1--c86db4"}, {"T_1", "T-1--2885fa"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.task);
    EXPECT_EQ(QueryScalar(f.db, "SELECT worktree_path || ' ' || branch_name FROM task_attempts WHERE task_id = '" +
                                    e.task + "'"),
              f.root + "/r/" + e.segment + "/attempt-1 vantry/r/" + e.segment + "/attempt-1");
    EXPECT_EQ(Git(f.root + "/r/" + e.segment + "/attempt-1", {"rev-parse", "--abbrev-ref", "HEAD"}),
              "vantry/r/" + e.segment + "/attempt-1");
  }
  EXPECT_EQ(ReadWholeFile(t_dot + "/draft.txt"), "not committed\n");
  EXPECT_EQ(Git(f.repo, {"rev-parse", "vantry/r/T-1--c86db4/attempt-1"}), t_dot_tip);
  EXPECT_EQ(f.Branches(), "vantry/r/T-1--2885fa/attempt-1\nvantry/r/T-1--c86db4/attempt-1\nvantry/r/T-1/attempt-1");

  // The next attempt of a suffixed id sits beside its first.
  f.Finish("T.1", "fail");
  MustVantry(f.db, {"retry", "--run", "r", "--task", "T.1"});
  EXPECT_EQ(f.RecordedWorktree("T.1"), f.root + "/r/T-1--c86db4/attempt-2");
}

// An attempt recorded before ids got their suffix keeps its names: its retry
// goes on in its directory. A task whose new names are that attempt's is
// refused, naming the holder, and nothing of the holder's is touched.
TEST(VantryWorkSafety, AttemptsRecordedUnderTheOldNamesKeepThem) {
  Fixture f;
  f.AddCodeTask("T.1");
  f.AddCodeTask("T-1");
  ASSERT_EQ(f.Dispatch("T.1").exit_code, 0);
  // As an older vantry named it: the plain cleaned id.
  const std::string old_path = f.root + "/r/T-1/attempt-1";
  fs::create_directories(f.root + "/r/T-1");
  Git(f.repo, {"worktree", "move", f.RecordedWorktree("T.1"), old_path});
  Git(f.repo, {"branch", "-m", "vantry/r/T-1--c86db4/attempt-1", "vantry/r/T-1/attempt-1"});
  ShellSql(f.db, "UPDATE task_attempts SET worktree_path = '" + old_path +
                     "', branch_name = 'vantry/r/T-1/attempt-1' WHERE task_id = 'T.1'");
  std::ofstream(old_path + "/draft.txt") << "not committed\n";

  std::string before = DatabaseSnapshot(f.db);
  auto refused = f.Dispatch("T-1");
  EXPECT_EQ(refused.exit_code, 30);
  EXPECT_EQ(refused.Json()["error"]["message"],
            "invalid state: worktree path " + old_path + " already belongs to r/T.1 attempt 1; it is left as it is");
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
  EXPECT_EQ(ReadWholeFile(old_path + "/draft.txt"), "not committed\n");
  EXPECT_EQ(Git(old_path, {"rev-parse", "--abbrev-ref", "HEAD"}), "vantry/r/T-1/attempt-1");

  // The record alone is enough: once the worktree is cleaned away, its path
  // and the branch that keeps its commits are still not another task's.
  f.Finish("T.1", "fail");
  MustVantry(f.db, {"cleanup", "--run", "r", "--task", "T.1", "--force"});
  auto still_refused = f.Dispatch("T-1");
  EXPECT_EQ(still_refused.exit_code, 30);
  EXPECT_EQ(still_refused.Json()["error"]["message"],
            "invalid state: worktree path " + old_path + " already belongs to r/T.1 attempt 1; it is left as it is");

  auto retried = Vantry(f.db, {"retry", "--run", "r", "--task", "T.1", "--json"});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(retried.Json()["data"]["attempt"]["worktree_path"], f.root + "/r/T-1/attempt-2");
  EXPECT_EQ(retried.Json()["data"]["attempt"]["branch_name"], "vantry/r/T-1/attempt-2");
}

// --- leftovers --------------------------------------------------------------------

// What a killed dispatch left at the attempt's path is cleared only when it
// holds nothing but the checkout; a file somebody put there keeps it all.
TEST(VantryWorkSafety, ALeftoverWithAFileNoDispatchMadeIsNotCleared) {
  Fixture f;
  f.AddCodeTask("api");
  const std::string path = f.root + "/r/api/attempt-1";
  Git(f.repo, {"worktree", "add", "-q", "-b", "vantry/r/api/attempt-1", path});
  std::ofstream(path + "/notes.txt") << "a person's notes\n";
  std::string before = DatabaseSnapshot(f.db);

  auto refused = f.Dispatch("api");
  EXPECT_EQ(refused.exit_code, 30);
  EXPECT_EQ(refused.Json()["error"]["message"],
            "invalid state: worktree path " + path +
                " already exists and holds notes.txt, which no dispatch put there; no attempt records the directory, "
                "so it is left as it is: keep what you need from it, remove it and dispatch again");
  EXPECT_EQ(ReadWholeFile(path + "/notes.txt"), "a person's notes\n");
  EXPECT_EQ(DatabaseSnapshot(f.db), before);

  fs::remove(path + "/notes.txt");
  auto cleared = f.Dispatch("api");
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(f.RecordedWorktree("api"), path);
}

// --- saving before removal --------------------------------------------------------

// A forced cleanup keeps everything the worker left (modified, staged and
// untracked files) in a ref on top of the worktree's HEAD, names it, and
// leaves the branch where the worker left it; the README's way back works.
TEST(VantryWorkSafety, ForcedCleanupSavesUncommittedWorkInARef) {
  Fixture f;
  f.AddCodeTask("api");
  f.AddCodeTask("web");
  ASSERT_EQ(f.Dispatch("api").exit_code, 0);
  ASSERT_EQ(f.Dispatch("web").exit_code, 0);
  const std::string api = f.RecordedWorktree("api"), web = f.RecordedWorktree("web");
  CommitFile(api, "committed.txt", "committed.txt\n", "add committed.txt");
  const std::string tip = Git(api, {"rev-parse", "HEAD"});
  std::ofstream(api + "/README") << "changed\n";
  std::ofstream(api + "/staged.txt") << "staged\n";
  Git(api, {"add", "staged.txt"});
  fs::create_directories(api + "/notes");
  std::ofstream(api + "/notes/todo.txt") << "todo\n";

  auto r = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed", "--force", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto cleaned = r.Json()["data"]["cleaned"];
  ASSERT_EQ(cleaned.size(), 2u);
  const std::string ref = "refs/vantry/saved/r/api/attempt-1";
  EXPECT_EQ(cleaned[0]["task_id"], "api");
  EXPECT_EQ(cleaned[0]["saved_ref"], ref);
  EXPECT_EQ(cleaned[0]["workspace_status"], "cleaned");
  EXPECT_EQ(cleaned[1]["task_id"], "web");
  EXPECT_FALSE(cleaned[1].contains("saved_ref"));  // nothing needed saving
  EXPECT_FALSE(r.Json()["data"].contains("skipped"));
  EXPECT_FALSE(Exists(api));
  EXPECT_FALSE(Exists(web));
  EXPECT_EQ(Git(f.repo, {"rev-parse", "vantry/r/api/attempt-1"}), tip);
  EXPECT_EQ(Git(f.repo, {"rev-parse", ref + "^"}), tip);
  EXPECT_EQ(Git(f.repo, {"for-each-ref", "--format=%(refname)", "refs/vantry/"}), ref);

  // Getting the work back, as the README says.
  Git(f.repo, {"checkout", "-q", "-b", "rescue", ref});
  EXPECT_EQ(ReadWholeFile(f.repo + "/README"), "changed\n");
  EXPECT_EQ(ReadWholeFile(f.repo + "/staged.txt"), "staged\n");
  EXPECT_EQ(ReadWholeFile(f.repo + "/notes/todo.txt"), "todo\n");
  EXPECT_EQ(ReadWholeFile(f.repo + "/committed.txt"), "committed.txt\n");
}

TEST(VantryWorkSafety, TheTextOfAForcedCleanupNamesTheSavedRef) {
  Fixture f;
  f.AddCodeTask("api");
  ASSERT_EQ(f.Dispatch("api").exit_code, 0);
  std::ofstream(f.RecordedWorktree("api") + "/scratch.txt") << "not committed\n";
  auto r = Vantry(f.db, {"cleanup", "--run", "r", "--task", "api", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "cleaned 1 worktrees\n"
            "saved the uncommitted work of r/api attempt 1 in refs/vantry/saved/r/api/attempt-1 (get it back: git "
            "checkout -b rescue refs/vantry/saved/r/api/attempt-1)\n");
}

// When the work cannot be saved nothing is removed or marked, and the
// failure names the worktree.
TEST(VantryWorkSafety, AForcedCleanupThatCannotSaveRemovesNothing) {
  Fixture f;
  f.AddCodeTask("api");
  ASSERT_EQ(f.Dispatch("api").exit_code, 0);
  const std::string api = f.RecordedWorktree("api");
  std::ofstream(api + "/scratch.txt") << "not committed\n";
  // A ref below the saved ref's name: git cannot make that name.
  Git(f.repo, {"update-ref", "refs/vantry/saved/r/api/attempt-1/in-the-way", "HEAD"});
  std::string before = DatabaseSnapshot(f.db);

  auto r = Vantry(f.db, {"cleanup", "--run", "r", "--task", "api", "--force"});
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_TRUE(r.err.starts_with("save the work in " + api +
                                " of r/api attempt 1 before removing it (nothing was removed): git update-ref"))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadWholeFile(api + "/scratch.txt"), "not committed\n");
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
}

// --- time limit -------------------------------------------------------------------

// A checkout hook that hangs: past VANTRY_GIT_TIMEOUT the dispatch fails
// naming the git command and the limit, the hook is stopped, and neither
// worktree, branch, directory nor row is left.
TEST(VantryWorkSafety, AGitCommandThatHangsIsStoppedAtTheTimeLimit) {
  Fixture f;
  f.AddCodeTask("api");
  f.Hook("post-checkout", "echo $$ > '" + f.dir / "hook.pid" + "'; exec sleep 600");
  std::string before = DatabaseSnapshot(f.db);

  auto r = f.Dispatch("api", {"VANTRY_GIT_TIMEOUT=2"});
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_EQ(r.Json()["error"]["message"], "git worktree add timed out after 2 s");
  std::string pid = ReadWholeFile(f.dir / "hook.pid").value_or("");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ProcessGoneSoon(static_cast<pid_t>(std::stol(pid))));
  EXPECT_FALSE(Exists(f.root + "/r"));
  EXPECT_EQ(f.Branches(), "");
  EXPECT_EQ(Git(f.repo, {"worktree", "list", "--porcelain"}).find("attempt-1"), std::string::npos);
  EXPECT_EQ(DatabaseSnapshot(f.db), before);

  // Without the hang the same dispatch goes through.
  fs::remove(f.repo + "/.git/hooks/post-checkout");
  auto again = f.Dispatch("api", {"VANTRY_GIT_TIMEOUT=2"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

// A dispatch that waits for the repository lock waits at most the same
// limit, and says on a terminal what it waits for; the holder is unharmed.
TEST(VantryWorkSafety, TheWaitForTheRepositoryLockIsBoundedAndShown) {
  Fixture f;
  f.AddCodeTask("api");
  f.AddCodeTask("web");
  f.Hook("post-checkout", "touch '" + f.dir / "started" + "'; i=0; while [ ! -e '" + f.dir / "go" +
                              "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
  auto holder = Start(kVantry, {"--db", f.db, "dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  for (int i = 0; i < 600 && !Exists(f.dir / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Exists(f.dir / "started"));

  std::string before = QueryScalar(f.db, "SELECT count(*) FROM task_attempts WHERE task_id = 'web'");
  auto waited = RunInTerminal(kVantry, {"--db", f.db, "dispatch", "--run", "r", "--task", "web", "--repo-path", f.repo},
                              OnTerminal::StderrOnly, {"VANTRY_GIT_TIMEOUT=2"});
  EXPECT_EQ(waited.exit_code, 50);
  EXPECT_NE(
      waited.screen.find("waiting for another vantry command to finish with the repository " + f.repo + "/.git since "),
      std::string::npos)
      << waited.screen;
  EXPECT_NE(waited.screen.find("lock repository " + f.repo + "/.git: another vantry command still holds it after 2 s"),
            std::string::npos)
      << waited.screen;
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM task_attempts WHERE task_id = 'web'"), before);

  std::ofstream(f.dir / "go") << "";
  auto held = Finish(holder);
  EXPECT_EQ(held.exit_code, 0) << held.err;
  EXPECT_TRUE(Exists(f.root + "/r/api/attempt-1/README"));
}

TEST(VantryWorkSafety, ABadTimeLimitIsInvalidInputAndWritesNothing) {
  TempDir dir;
  for (const std::string value : {"0", "-1", "ten", "2.5"}) {
    SCOPED_TRACE(value);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"dispatch", "--run", "r", "--task", "t"},
                                                 {"retry", "--run", "r", "--task", "t"},
                                                 {"reassign", "--run", "r", "--task", "t", "--to", "w"},
                                                 {"cleanup", "--run", "r", "--all-completed"}}) {
      std::vector<std::string> full{"--db", dir / "coord.db"};
      full.insert(full.end(), args.begin(), args.end());
      auto r = RunProgram(kVantry, full, "", {"VANTRY_GIT_TIMEOUT=" + value});
      EXPECT_EQ(r.exit_code, 30) << args[0];
      EXPECT_EQ(r.err,
                "invalid input: VANTRY_GIT_TIMEOUT must be a whole number of seconds from 1 to 1000000000, "
                "not \"" +
                    value + "\"\n")
          << args[0];
      EXPECT_FALSE(Exists(dir / "coord.db"));
    }
  }
}

// --- a leader killed outright ------------------------------------------------------

// A leader killed with SIGKILL, which it cannot catch, takes along
// everything it started: the git of a dispatch blocked in a hook, with what
// the hook started, and a land's check, with what the check started. None
// of it works on in the repository beside the next command.
TEST(VantryWorkSafety, NothingALeaderStartedOutlivesItsSigkill) {
  for (const bool landing : {false, true}) {
    SCOPED_TRACE(landing ? "a land whose check is running" : "a dispatch whose git is blocked in a hook");
    Fixture f;
    f.AddCodeTask("api");
    const std::string started = f.dir / "started";
    const std::string blocker = "touch '" + started + "'; sleep 300 & sleep 300";
    std::vector<std::string> args{"--db", f.db};
    if (landing) {
      ASSERT_EQ(f.Dispatch("api").exit_code, 0);
      CommitFile(f.RecordedWorktree("api"), "api.txt", "api\n", "Work on api");
      f.Finish("api", "done");
      args.insert(args.end(), {"land", "--run", "r", "--check", blocker});
    } else {
      f.Hook("post-checkout", blocker);
      args.insert(args.end(), {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
    }
    auto leader = Start(kVantry, args, "", ProcessGroup::Own);
    for (int i = 0; i < 600 && !Exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Exists(started));
    EXPECT_GE(ProcessesWorkingIn(f.repo).size(), 2u);  // the two sleeps at least

    ASSERT_EQ(kill(leader.pid, SIGKILL), 0);  // the leader alone, as the kernel's OOM killer would
    EXPECT_EQ(Finish(leader).exit_code, 128 + SIGKILL);
    std::vector<std::string> left = ProcessesWorkingIn(f.repo);
    for (int i = 0; i < 1200 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = ProcessesWorkingIn(f.repo);
    }
    std::string listing;
    for (const auto& p : left) listing += "\n  " + p;
    EXPECT_TRUE(left.empty()) << "still running in " << f.repo << ":" << listing;
  }
}

// --- cleanup of a batch -----------------------------------------------------------

// One finished worktree that holds a dead worker's notes does not stop the
// others: they are removed and marked, it is skipped and named, and the
// folders the removed ones leave empty go too.
TEST(VantryWorkSafety, ADirtyWorktreeDoesNotBlockACleanupOfTheRest) {
  Fixture f;
  for (const std::string task : {"api", "docs", "web"}) {
    f.AddCodeTask(task);
    ASSERT_EQ(f.Dispatch(task).exit_code, 0);
    f.Finish(task, "done");
  }
  const std::string web = f.RecordedWorktree("web");
  fs::create_directories(web + "/.agents");
  std::ofstream(web + "/.agents/notes.md") << "what I was doing\n";
  std::string cursor = QueryScalar(f.db, "SELECT max(event_id) FROM events");

  auto r = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto data = r.Json()["data"];
  ASSERT_EQ(data["cleaned"].size(), 2u);
  EXPECT_EQ(data["cleaned"][0]["task_id"], "api");
  EXPECT_EQ(data["cleaned"][1]["task_id"], "docs");
  ASSERT_EQ(data["skipped"].size(), 1u);
  EXPECT_EQ(data["skipped"][0]["task_id"], "web");
  EXPECT_EQ(data["skipped"][0]["worktree_path"], web);
  EXPECT_EQ(data["skipped"][0]["first_change"], ".agents/");
  EXPECT_EQ(data["skipped"][0]["workspace_status"], "completed");
  EXPECT_EQ(f.Attempts(), "api1=done/cleaned docs1=done/cleaned web1=done/completed");
  EXPECT_EQ(QueryScalar(f.db,
                        "SELECT group_concat(task_id) FROM events WHERE event_type = 'workspace_cleaned' AND "
                        "event_id > " +
                            cursor),
            "api,docs");
  EXPECT_FALSE(Exists(f.root + "/r/api"));
  EXPECT_FALSE(Exists(f.root + "/r/docs"));
  EXPECT_EQ(ReadWholeFile(web + "/.agents/notes.md"), "what I was doing\n");

  // The text names the skipped one and the way to take it anyway.
  std::ofstream(web + "/.agents/more.md") << "more\n";
  std::string before = DatabaseSnapshot(f.db);
  auto only_dirty = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed"});
  EXPECT_EQ(only_dirty.exit_code, 30);
  EXPECT_EQ(only_dirty.err, "invalid state: nothing was cleaned:\nskipped r/web attempt 1: " + web +
                                " holds changes (first: .agents/); commit or remove them, or use --force to save "
                                "them in a ref and remove the worktree\n");
  EXPECT_EQ(DatabaseSnapshot(f.db), before);

  auto forced = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(Git(f.repo, {"show", "refs/vantry/saved/r/web/attempt-1:.agents/notes.md"}), "what I was doing");
  EXPECT_FALSE(Exists(f.root + "/r"));
  EXPECT_TRUE(Exists(f.root));
}

// With the skipped ones among the cleaned, the text has a line for each.
TEST(VantryWorkSafety, TheTextOfABatchNamesWhatWasSkipped) {
  Fixture f;
  for (const std::string task : {"api", "web"}) {
    f.AddCodeTask(task);
    ASSERT_EQ(f.Dispatch(task).exit_code, 0);
    f.Finish(task, "done");
  }
  const std::string web = f.RecordedWorktree("web");
  std::ofstream(web + "/README") << "changed\n";
  auto r = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "cleaned 1 worktrees\nskipped r/web attempt 1: " + web +
                       " holds changes (first: README); commit or remove them, or use --force to save them in a ref "
                       "and remove the worktree\n");
}

// --- smaller holes ----------------------------------------------------------------

// A cleanup killed while git removed a worktree leaves a directory git no
// longer lists, with its .git file; a plain cleanup finishes the removal.
TEST(VantryWorkSafety, APlainCleanupFinishesARemovalThatWasKilledHalfWay) {
  Fixture f;
  f.AddCodeTask("api");
  ASSERT_EQ(f.Dispatch("api").exit_code, 0);
  f.Finish("api", "done");
  const std::string api = f.RecordedWorktree("api");
  fs::remove_all(Git(api, {"rev-parse", "--absolute-git-dir"}));
  fs::remove(api + "/README");  // git had got that far

  auto r = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "cleaned 1 worktrees\n");
  EXPECT_FALSE(Exists(api));
  EXPECT_EQ(f.Attempts(), "api1=done/cleaned");
}

TEST(VantryWorkSafety, ACleanupOfAnAttemptBelowOneIsInvalidInput) {
  TempDir dir;
  for (const std::string attempt : {"-1", "0"}) {
    auto r = Vantry(dir / "coord.db", {"cleanup", "--run", "r", "--task", "api", "--attempt", attempt});
    EXPECT_EQ(r.exit_code, 30) << attempt;
    EXPECT_EQ(r.err, "invalid input: attempt must be a positive number\n") << attempt;
    EXPECT_FALSE(Exists(dir / "coord.db"));
  }
}

}  // namespace
}  // namespace e2e
