// Write scopes: tasks that say which paths they change are never at work
// against each other, the worktree's commit check keeps a worker inside its
// scope, and a worker may widen it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "board_fixture.h"
#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

// The run "r" in a repository, with code tasks of the given scopes (task
// id, then its globs), in that order, all to the worker "backend" (taken for code work).
using Tasks = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Builds its run with real commands and in the order given, which matters because the ready list
// lets an earlier task hold back a later one that overlaps it. The extra flags go to "run init",
// so a test can set the enforcement mode or default paths for the whole run.
struct Scoped : RepoFixture {
  explicit Scoped(const Tasks& tasks,
                  const std::vector<std::string>& init_flags = {}) {
    std::vector<std::string> init{"run", "init", "--run", "r", "--goal", "g"};
    init.insert(init.end(), init_flags.begin(), init_flags.end());
    MustVantry(db, init);
    for (const auto& [task, globs] : tasks) {
      std::vector<std::string> add{"task", "add", "--run", "r", "--task", task, "--title", "Task " + task,
                                   "--default-to", "backend"};
      // Repeats --paths for each glob. An empty list adds no flag, which leaves the task without a
      // scope unless the run has default paths.
      for (const auto& g : globs) add.insert(add.end(), {"--paths", g});
      MustVantry(db, add);
    }
  }
  // Returns the ids in the order listed. Exit code 10 is accepted and read as "nothing ready";
  // another failure is reported and also gives an empty list, so the test goes on.
  std::vector<std::string> Ready() {
    auto r = Vantry(db, {"ready", "--run", "r", "--json"});
    std::vector<std::string> ids;
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 10) << r.err;
    if (r.exit_code != 0) return ids;
    // The parsed document needs a name: looping straight over r.Json()["data"]["tasks"] would
    // leave the loop with a reference into a temporary that is already gone.
    const auto json = r.Json();
    for (const auto& t : json["data"]["tasks"]) ids.push_back(t["task_id"]);
    return ids;
  }
  std::string Status(const std::string& task) {
    return QueryScalar(db, "SELECT status FROM tasks WHERE task_id = '" + task + "'");
  }
  // Returns the result unchecked, because several tests expect the dispatch to be refused.
  RunResult Dispatch(const std::string& task, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"dispatch", "--run", "r", "--task", task, "--repo-path", repo};
    args.insert(args.end(), extra.begin(), extra.end());
    return Vantry(db, args);
  }
  // The worker commits `file` in the task's worktree and says done.
  void FinishWith(const std::string& task, const std::string& file) {
    // The order follows a worker's life: commit, claim, then done. The reconcile comes last
    // because "done" is recorded on the thread and the task takes it over from there.
    CommitFile(Worktree(task), file, task + "\n", "Change " + file);
    const std::string thread = ThreadOf(db, task);
    MustInbox(db, {"claim", "--agent", "backend", "--thread", thread});
    MustInbox(db, {"done", "--agent", "backend", "--thread", thread, "--summary", "ok"});
    MustVantry(db, {"reconcile", "--run", "r"});
  }
};

TEST(VantryScopes, OverlappingTasksAreNeverAtWorkTogether) {
  Scoped f(Tasks{{"auth", {"src/auth/**"}}, {"all", {"src/**"}}, {"docs", {"docs/*.md"}}, {"free", {}}});
  // "all" overlaps "auth", which is listed first: a dispatch of the list takes both others.
  EXPECT_EQ(f.Ready(), (std::vector<std::string>{"auth", "docs", "free"}));
  auto ready = Vantry(f.db, {"dispatch", "--run", "r", "--ready", "--repo-path", f.repo});
  ASSERT_EQ(ready.exit_code, 0) << ready.err;
  EXPECT_EQ(f.Status("auth"), "dispatched");
  EXPECT_EQ(f.Status("docs"), "dispatched");
  // A held task keeps the status "ready". The hold is shown beside the status, as the checks below
  // do, and not stored as one.
  EXPECT_EQ(f.Status("all"), "ready");

  auto why = Vantry(f.db, {"why", "--run", "r", "--task", "all"});
  EXPECT_NE(why.out.find("waits for: auth to land (src/** overlaps auth's src/auth/**)\n"), std::string::npos)
      << why.out;
  EXPECT_NE(why.out.find("paths: src/**\n"), std::string::npos) << why.out;
  // The leader's views show the scopes and the hold.
  auto status = Vantry(f.db, {"status", "--run", "r", "--json"});
  EXPECT_EQ(status.Json()["data"]["task_paths"]["auth"], nlohmann::json::parse(R"(["src/auth/**"])")) << status.out;
  EXPECT_FALSE(status.Json()["data"]["task_paths"].contains("free"));
  {
    // The block ends the board object's life before the commands that change the run.
    BoardProcess board(f.db);
    auto page = Get(board, "/runs/r");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<dt>paths</dt><dd><code>src/**</code></dd>"), std::string::npos);
    EXPECT_NE(page->body.find("<p class=\"flag held\">waits for: auth to land"), std::string::npos);
  }
  auto held = f.Dispatch("all");
  EXPECT_EQ(held.exit_code, 30);
  EXPECT_NE(held.err.find("task all is held back: waits for: auth to land"), std::string::npos) << held.err;
  EXPECT_NE(held.err.find("pass --allow-overlap"), std::string::npos) << held.err;
  EXPECT_EQ(f.Status("all"), "ready");

  // Done is not enough: the result must land first.
  f.FinishWith("auth", "src/auth/login.c");
  // docs and free are at work, and all is still held by auth, whose change is finished but not yet
  // in the branch. So nothing is left to list.
  EXPECT_EQ(f.Ready(), std::vector<std::string>{});
  why = Vantry(f.db, {"why", "--run", "r", "--task", "all", "--json"});
  EXPECT_EQ(why.Json()["data"]["scope_hold"]["status"], "done, not landed");
  auto land = Vantry(f.db, {"land", "--run", "r"});
  ASSERT_EQ(land.exit_code, 0) << land.err;
  EXPECT_EQ(f.Ready(), std::vector<std::string>{"all"});
  auto now = f.Dispatch("all");
  EXPECT_EQ(now.exit_code, 0) << now.err;
}

TEST(VantryScopes, AllowOverlapTakesOneTaskAnyway) {
  // "lib" has no wildcard but names a directory, so it covers lib/x.c and the two tasks overlap.
  Scoped f(Tasks{{"a", {"lib"}}, {"b", {"lib/x.c"}}});
  ASSERT_EQ(f.Dispatch("a").exit_code, 0);
  EXPECT_EQ(f.Dispatch("b").exit_code, 30);
  auto forced = f.Dispatch("b", {"--allow-overlap"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(f.Status("b"), "dispatched");
  // The override is meant for one named task, so together with --ready it is refused.
  auto both = Vantry(f.db, {"dispatch", "--run", "r", "--ready", "--allow-overlap"});
  EXPECT_EQ(both.exit_code, 30);
}

TEST(VantryScopes, TheCommitCheckWarnsOrRefusesAndAWorkerWidensItsScope) {
  // Without the flag a run only warns, so the first round also pins the default.
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refuse" : "warn");
    Scoped f(Tasks{{"api", {"src/api/**"}}, {"cli", {"src/cli/**"}}},
             refuse ? std::vector<std::string>{"--scope-enforce", "refuse"} : std::vector<std::string>{});
    ASSERT_EQ(f.Dispatch("api").exit_code, 0);
    ASSERT_EQ(f.Dispatch("cli").exit_code, 0);
    const std::string wt = f.Worktree("api");
    WriteFile(wt + "/src/cli/main.c", "x\n");
    Git(wt, {"add", "src/cli/main.c"});
    // RunTool is used because the exit code is what is being tested. Identity and signing are set
    // on the command line, so the settings of the machine do not decide whether the commit works.
    auto commit = RunTool({"git", "-C", wt, "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false",
                       "commit", "-q", "-m", "outside"});
    // The commit must succeed exactly when the run only warns. The message below is expected in
    // both modes, and on either stream.
    EXPECT_EQ(commit.exit_code == 0, !refuse) << commit.err;
    EXPECT_NE((commit.out + commit.err).find("outside the task's scope (src/api/**):\n  src/cli/main.c"),
              std::string::npos)
        << commit.err;
    // The user's checkout has no such check.
    CommitFile(f.repo, "anything.txt", "x\n", "free");

    // The worker widens its scope; the check and the holds follow at once.
    const std::string thread = ThreadOf(f.db, "api");
    auto other = Inbox(f.db, {"scope", "--agent", "someone", "--thread", thread, "--add", "src/cli/**"});
    EXPECT_EQ(other.exit_code, 30);
    EXPECT_NE(other.err.find("only its worker widens its scope"), std::string::npos) << other.err;
    // The worker has not claimed the thread yet; being its assignee is enough. The widening is
    // accepted although cli, whose scope this is, is already at work.
    auto widened = Inbox(f.db, {"scope", "--agent", "backend", "--thread", thread, "--add", "src/cli/**", "--json"});
    ASSERT_EQ(widened.exit_code, 0) << widened.err;
    EXPECT_EQ(widened.Json()["data"]["paths"], nlohmann::json::parse(R"(["src/api/**","src/cli/**"])"));
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'task_scope_widened'"), "1");
    // The refused commit left main.c staged, so the same commit passes now without adding the file
    // again. In the warning round it was committed already and there would be nothing to commit.
    if (refuse) {
      auto again = RunTool({"git", "-C", wt, "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false",
                        "commit", "-q", "-m", "now inside"});
      EXPECT_EQ(again.exit_code, 0) << again.err;
    }
  }
}

TEST(VantryScopes, TheNextAttemptKeepsTheCheckAndLandSaysWhatWentOutsideScopes) {
  Scoped f(Tasks{{"api", {"src/api/**"}}, {"docs", {"docs/**"}}, {"free", {"lib/**"}}}, {"--scope-enforce", "refuse"});
  for (const char* t : {"api", "docs", "free"}) ASSERT_EQ(f.Dispatch(t).exit_code, 0) << t;
  // A retried attempt's worktree has the commit check too.
  const std::string thread = ThreadOf(f.db, "api");
  MustInbox(f.db, {"claim", "--agent", "backend", "--thread", thread});
  MustInbox(f.db, {"fail", "--agent", "backend", "--thread", thread, "--summary", "try again"});
  MustVantry(f.db, {"retry", "--run", "r", "--task", "api", "--body", "again"});
  // The second attempt has a worktree of its own, so the check must be set up there again and not
  // just in the first one.
  const std::string second = f.Worktree("api", 2);
  WriteFile(second + "/Makefile", "x\n");
  Git(second, {"add", "Makefile"});
  auto refused = RunTool({"git", "-C", second, "-c", "user.name=t", "-c", "user.email=t@t", "-c",
                          "commit.gpgsign=false", "commit", "-q", "-m", "outside"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE((refused.out + refused.err).find("outside the task's scope"), std::string::npos) << refused.err;
  Git(second, {"reset", "-q", "HEAD", "Makefile"});

  // docs and free both change README, outside both their scopes (no check
  // held them: their commits went around the hook).
  WriteFile(f.Worktree("free") + "/README", "free\n");
  // --no-verify skips the commit hook, which would refuse README in this run. Landing therefore
  // has to find out for itself what lies outside a scope.
  Git(f.Worktree("free"), {"add", "-A"});
  Git(f.Worktree("free"), {"commit", "-q", "--no-verify", "-m", "free"});
  WriteFile(f.Worktree("docs") + "/README", "docs\n");
  WriteFile(f.Worktree("docs") + "/docs/a.md", "a\n");
  Git(f.Worktree("docs"), {"add", "-A"});
  Git(f.Worktree("docs"), {"commit", "-q", "--no-verify", "-m", "docs"});
  for (const char* t : {"docs", "free"}) {
    const std::string th = ThreadOf(f.db, t);
    MustInbox(f.db, {"claim", "--agent", "backend", "--thread", th});
    MustInbox(f.db, {"done", "--agent", "backend", "--thread", th, "--summary", "ok"});
  }
  // free lands first, so its README is in place when docs brings a different one and fails to
  // land.
  ASSERT_EQ(Vantry(f.db, {"land", "--run", "r", "--task", "free"}).exit_code, 0);
  // With "report" a task that cannot land is listed in the output and the command still exits with
  // 0.
  auto land = Vantry(f.db, {"land", "--run", "r", "--on-failure", "report", "--json"});
  ASSERT_EQ(land.exit_code, 0) << land.err << land.out;
  const auto data = land.Json()["data"];
  EXPECT_EQ(data["out_of_scope"], nlohmann::json::parse(R"([{"task_id":"docs","attempt_no":1,"paths":["README"]}])"))
      << data.dump();
  ASSERT_EQ(data["failed"].size(), 1u) << data.dump();
  EXPECT_EQ(data["failed"][0]["task_id"], "docs");
  EXPECT_EQ(data["failed"][0]["outside_scope"], nlohmann::json::parse(R"(["README"])"));
  // Names the other task that touched the same file outside its own scope, so the leader can see
  // where the clash comes from.
  EXPECT_EQ(data["failed"][0]["outside_scope_of"], nlohmann::json::parse(R"({"free":["README"]})")) << data.dump();
}

TEST(VantryScopes, BadScopesAreRefusedBeforeAnythingIsWritten) {
  Scoped f(Tasks{{"plain", {}}});
  // The text is matched as a part of stderr. The paths fail for different reasons: "a/../../b"
  // looks relative, but its second ".." climbs above the root, and "src/[a" opens a bracket it
  // does not close.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"task", "add", "--run", "r", "--task", "t", "--title", "T", "--paths", "/etc"}, "must be relative"},
      {{"task", "add", "--run", "r", "--task", "t", "--title", "T", "--paths", "a/../../b"}, "may not leave"},
      {{"task", "add", "--run", "r", "--task", "t", "--title", "T", "--paths", ":(exclude)x"}, "pathspec magic"},
      {{"run", "init", "--run", "r2", "--goal", "g", "--scope-enforce", "strict"}, "warn"},
      {{"run", "init", "--run", "r2", "--goal", "g", "--paths", "src/[a"}, "not closed"},
  };
  const std::string before = DatabaseSnapshot(f.db);
  for (const auto& c : cases) {
    auto r = Vantry(f.db, c.args);
    EXPECT_EQ(r.exit_code, 30) << c.args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Compared before the dispatch below, which does write.
  EXPECT_EQ(DatabaseSnapshot(f.db), before);

  // A task without a scope has nothing to widen.
  ASSERT_EQ(f.Dispatch("plain").exit_code, 0);
  auto widen = Inbox(f.db, {"scope", "--agent", "backend", "--thread", ThreadOf(f.db, "plain"), "--add", "x"});
  EXPECT_EQ(widen.exit_code, 30);
  EXPECT_NE(widen.err.find("has no write scope"), std::string::npos) << widen.err;
}

TEST(VantryScopes, TheRunsPathsAreTheDefaultOfItsTasks) {
  // The spelling is tidied before it is stored: "./src//" becomes "src".
  Scoped f(Tasks{}, {"--paths", "./src//", "--paths", "docs"});
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "d", "--title", "D"});
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "own", "--title", "O", "--paths", "lib/**"});
  // The inner query sorts by position because group_concat over the bare table promises no order.
  // The query for "own" has a single row and needs no sorting.
  EXPECT_EQ(QueryScalar(f.db, "SELECT group_concat(glob, ' ') FROM (SELECT glob FROM task_paths WHERE task_id = 'd' "
                              "ORDER BY position) AS g"),
            "src docs");
  EXPECT_EQ(QueryScalar(f.db, "SELECT group_concat(glob, ' ') FROM task_paths WHERE task_id = 'own'"), "lib/**");
}

}  // namespace
}  // namespace e2e
