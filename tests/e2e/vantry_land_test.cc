// Landing finished work with real git: results merge into the run's landing
// branch in dependency order, a conflict or a failed check goes back to the
// worker as a new attempt, a second land finishes what a killed one began,
// dependents start from the landed work, and cleanup --landed removes only
// what the landing branch holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine.h"
#include "fixtures.h"
#include "harness.h"
#include "landing_fixture.h"

namespace e2e {
namespace {

// Shell text that kills the vantry command it runs under with SIGKILL: the
// uppermost of the vantry processes above it (between the command and a
// child sits the guard that vantry forked, which bears the same name).
constexpr const char* kKillVantry =
    "p=$PPID; while [ \"$(ps -o comm= -p $p)\" != vantry ]; do p=$(ps -o ppid= -p $p); done; "
    "q=$(ps -o ppid= -p $p); while [ \"$(ps -o comm= -p $q)\" = vantry ]; do p=$q; q=$(ps -o ppid= -p $p); done; "
    "kill -9 $p";

TEST(VantryLand, ResultsLandInDependencyOrderThenPriorityAndDependentsStartFromThem) {
  Landing f;
  f.Add("base");
  f.Add("low", "", "low");
  f.Add("high", "", "high");
  f.Add("after", "base", "high");  // waits for base to land
  // All three start before anything has landed, so they share one base and each later merge has to
  // join work that did not know of the others.
  for (const char* t : {"base", "low", "high"}) f.Dispatch(t);
  const std::string base_commit = f.Finish("base", "base.txt", "base\n");
  f.Finish("low", "low.txt", "low\n");
  f.Finish("high", "high.txt", "high\n");

  auto landed = f.Land();
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  auto data = landed.Json()["data"];
  // They finished as base, low, high but land as high, base, low: with no dependency among them,
  // priority decides (high, normal, low). "after" is absent because it has not been worked on.
  EXPECT_EQ(Ids(data["landed"]), (std::vector<std::string>{"high", "base", "low"})) << data.dump();
  EXPECT_EQ(data["branch"], "vantry/r/landed");
  EXPECT_EQ(data["tip"], Git(f.repo, {"rev-parse", "vantry/r/landed"}));
  EXPECT_TRUE(data["failed"].empty() && data["skipped"].empty()) << data.dump();
  // Index 1 is base in the order just checked. Its result_commit is the worker's own commit, while
  // landed_commit is the merge that brought it in and carries the trailer.
  const auto& first = data["landed"][1];
  EXPECT_EQ(first["result_commit"], base_commit);
  EXPECT_EQ(first["attempt_no"], 1);
  EXPECT_EQ(f.LandedSubjects(), "Land r/low: Task low\nLand r/base: Task base\nLand r/high: Task high");
  // The merge names the attempt in a trailer, and the branch started at the
  // attempts' base.
  EXPECT_EQ(Git(f.repo, {"log", "-1", "--format=%(trailers:key=Vantry-Task,valueonly)", first["landed_commit"]}),
            "r/base attempt 1");
  EXPECT_EQ(Git(f.repo, {"merge-base", "vantry/r/landed", f.head}), f.head);
  EXPECT_EQ(Git(f.repo, {"rev-parse", "HEAD"}), f.head) << "the user's checkout never moves";

  // The dependent was ready once base landed, and starts from the landed work.
  EXPECT_EQ(f.Status("after"), "ready");
  // No base is given here; dispatch picks the landing branch and records the exact commit it
  // pointed at.
  f.Dispatch("after");
  EXPECT_EQ(QueryScalar(f.db, "SELECT base_ref || ' ' || base_commit FROM task_attempts WHERE task_id = 'after'"),
            "vantry/r/landed " + std::string(data["tip"]));
  // high.txt comes from a task that "after" does not depend on: a dependent starts from everything
  // landed, not only from its dependencies.
  EXPECT_TRUE(std::filesystem::exists(f.Worktree("after") + "/high.txt"));

  // Nothing more to land: no matching work, nothing merged twice.
  auto again = f.Land();
  // Having nothing to land has its own exit code, 10, so a caller can tell it from bad input (30)
  // or an unknown run or task (40).
  EXPECT_EQ(again.exit_code, 10) << again.out;
  EXPECT_EQ(again.Json()["error"]["code"], "no_matching_work");
  EXPECT_EQ(f.LandedSubjects(), "Land r/low: Task low\nLand r/base: Task base\nLand r/high: Task high");
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'task_landed'"), "3");

  auto text = Vantry(f.db, {"land", "--run", "r"});
  EXPECT_EQ(text.exit_code, 10);
  auto graph = Vantry(f.db, {"graph", "--run", "r"});
  EXPECT_NE(graph.out.find("base  done, landed  Task base"), std::string::npos) << graph.out;
}

TEST(VantryLand, ADependentWaitsWhileItsDependencyHasAResultThatHasNotLanded) {
  Landing f;
  f.Add("a");
  f.Add("b", "a");
  f.Dispatch("a");
  f.Finish("a", "a.txt", "a\n");
  MustVantry(f.db, {"reconcile", "--run", "r"});
  // From the first round on, done is not enough: the result must land (the
  // run's first code dispatch made its landing branch).
  EXPECT_EQ(f.Status("b"), "planned");
  EXPECT_EQ(QueryScalar(f.db, "SELECT landing_branch FROM run_landings WHERE run_id = 'r'"), "vantry/r/landed");

  // With a landing branch named at init, a dependent waits for the landing.
  Landing g;
  MustVantry(g.db, {"run", "init", "--run", "r2", "--goal", "g", "--landing-branch", "integration"});
  EXPECT_EQ(QueryScalar(g.db, "SELECT landing_branch FROM run_landings WHERE run_id = 'r2'"), "integration");
  auto bad = Vantry(g.db, {"run", "init", "--run", "r3", "--goal", "g", "--landing-branch", "-x"});
  EXPECT_EQ(bad.exit_code, 30) << bad.err;
  EXPECT_EQ(QueryScalar(g.db, "SELECT count(*) FROM runs WHERE run_id = 'r3'"), "0");

  f.Add("c", "a");
  // Landing b lands what it waits for first, and says b is not done.
  auto first = Vantry(f.db, {"land", "--run", "r", "--task", "b"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "landed a as " + Git(f.repo, {"rev-parse", "--short=7", "vantry/r/landed"}) +
                           "\nskipped b: not done\nvantry/r/landed is at " +
                           Git(f.repo, {"rev-parse", "--short=7", "vantry/r/landed"}) + "\n");
  EXPECT_EQ(f.Status("b"), "ready");
  EXPECT_EQ(f.Status("c"), "ready");

  // Now that the run lands, done is not enough: why says what to run.
  f.Add("d");
  f.Add("e", "d");
  f.Dispatch("d");
  f.Finish("d", "d.txt", "d\n");
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.Status("e"), "planned");
  auto why = Vantry(f.db, {"why", "--run", "r", "--task", "e"});
  EXPECT_NE(why.out.find("waits for: d (done, not landed)\n"), std::string::npos) << why.out;
  EXPECT_NE(why.out.find(" land --run r --task d\n"), std::string::npos) << why.out;
  auto refused = Vantry(f.db, {"dispatch", "--run", "r", "--task", "e"});
  EXPECT_NE(refused.err.find("it waits for d (done, not landed)"), std::string::npos) << refused.err;
}

TEST(VantryLand, AConflictGoesBackToTheWorkerAndLandsOnTheNextAttempt) {
  Landing f;
  f.Add("one");
  f.Add("two");
  f.Add("three", "two");
  f.Dispatch("one");
  f.Dispatch("two");
  // Both tasks change README from the same base, so whichever lands second must clash; here that
  // is "two".
  f.Finish("one", "README", "one\n");
  f.Finish("two", "README", "two\n");

  auto landed = f.Land();
  // A conflict does not fail the command: the exit code stays 0, and the failed list has to be
  // read to learn of it.
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  auto data = landed.Json()["data"];
  EXPECT_EQ(Ids(data["landed"]), std::vector<std::string>{"one"});
  ASSERT_EQ(data["failed"].size(), 1u) << data.dump();
  EXPECT_EQ(data["failed"][0]["task_id"], "two");
  EXPECT_EQ(data["failed"][0]["reason"], "conflict");
  EXPECT_EQ(data["failed"][0]["paths"], nlohmann::json::array({"README"}));
  // Retry is what happens without --on-failure. The conflict stays recorded on attempt 1 while the
  // task goes back to dispatched with attempt 2, and "three" stays planned because its dependency
  // has not landed.
  EXPECT_EQ(data["failed"][0]["new_attempt_no"], 2);
  EXPECT_EQ(f.LandState("two"), "conflict");
  EXPECT_EQ(f.Status("two"), "dispatched");
  EXPECT_EQ(f.Status("three"), "planned");
  // The new attempt is the same worker's, from the landing branch, and says what clashed.
  EXPECT_EQ(QueryScalar(f.db, "SELECT assigned_to || ' ' || base_ref FROM task_attempts WHERE task_id = 'two' AND "
                              "attempt_no = 2"),
            "w vantry/r/landed");
  auto shown = Inbox(f.db, {"show", "--thread", ThreadOf(f.db, "two", 2), "--json"}).Json();
  const std::string body = shown["data"]["messages"][0]["body"];
  EXPECT_NE(body.find("conflicts in README"), std::string::npos) << body;
  EXPECT_NE(body.find("vantry/r/two/attempt-1"), std::string::npos) << body;
  // The landing worktree is clean again; the user's checkout never moved.
  EXPECT_EQ(Git(f.repo + "/.vantry/worktrees/r/.landing", {"status", "--porcelain"}), "");

  // The worker brings the change onto the landed work and lands.
  Git(f.Worktree("two", 2), {"merge", "-q", "vantry/r/two/attempt-1", "-X", "theirs"});
  // Attempt 2 began from the landed README, so the merge above takes the old attempt's side to end
  // without a conflict, and this commit then writes the combined text on top.
  f.Finish("two", "README", "one and two\n", 2);
  auto second = f.Land();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(Ids(second.Json()["data"]["landed"]), std::vector<std::string>{"two"});
  EXPECT_EQ(Git(f.repo, {"show", "vantry/r/landed:README"}), "one and two");
  EXPECT_EQ(f.Status("three"), "ready");
  // The successful second land adds no failure event, so only the first conflict is counted.
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'task_land_failed'"), "1");

  // Text output, on a fresh conflict that is only reported.
  f.Add("x");
  f.Add("y");
  f.Dispatch("x");
  f.Dispatch("y");
  f.Finish("x", "README", "x\n");
  f.Finish("y", "README", "y\n");
  // In report mode the failure is only recorded: "y" stays done with a single attempt, and graph
  // and why take over telling the user what happened and how to retry.
  auto report = Vantry(f.db, {"land", "--run", "r", "--on-failure", "report"});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  EXPECT_NE(report.out.find("could not land y: conflict in README\n"), std::string::npos) << report.out;
  EXPECT_EQ(f.Status("y"), "done");
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM task_attempts WHERE task_id = 'y'"), "1");
  auto graph = Vantry(f.db, {"graph", "--run", "r"});
  EXPECT_NE(graph.out.find("y  done, land failed: conflict"), std::string::npos) << graph.out;
  auto why = Vantry(f.db, {"why", "--run", "r", "--task", "y"});
  EXPECT_NE(why.out.find("why: the task is done, but its result could not land (conflict in README)\n"),
            std::string::npos)
      << why.out;
  EXPECT_NE(why.out.find(" land --run r --task y --on-failure retry\n"), std::string::npos) << why.out;
}

TEST(VantryLand, AFailingCheckUndoesTheMergeAndSkipsWhatCannotLand) {
  Landing f;
  f.Add("good");
  f.Add("bad");
  f.Add("later", "bad");
  f.Add("empty");
  for (const char* t : {"good", "bad", "later", "empty"}) {
    if (std::string(t) != "later") f.Dispatch(t);
  }
  f.Finish("good", "good.txt", "fine\n");
  f.Finish("bad", "bad.txt", "broken\n");
  f.ReportDone("empty");  // done without a commit

  const std::string check = "echo checking; if [ -e bad.txt ]; then echo 'bad.txt is broken' >&2; exit 3; fi";
  auto landed = f.Land({"--check", check, "--on-failure", "report"});
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  auto data = landed.Json()["data"];
  EXPECT_EQ(Ids(data["landed"]), std::vector<std::string>{"good"});
  ASSERT_EQ(data["failed"].size(), 1u);
  EXPECT_EQ(data["failed"][0]["reason"], "check_failed");
  EXPECT_EQ(data["failed"][0]["output"], "checking\nbad.txt is broken\n(exit status 3)");
  EXPECT_FALSE(data["failed"][0].contains("new_attempt_no"));
  ASSERT_EQ(data["skipped"].size(), 1u);
  EXPECT_EQ(data["skipped"][0]["task_id"], "empty");
  EXPECT_EQ(data["skipped"][0]["reason"], "no_result");
  EXPECT_EQ(f.LandedSubjects(), "Land r/good: Task good");
  EXPECT_EQ(f.LandState("bad"), "check_failed");

  auto text = Vantry(f.db, {"land", "--run", "r", "--check", check});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "could not land bad: check failed (exit status 3); attempt 2 dispatched to w\n"
            "skipped empty: no result\n"
            "checks run: 1\n"
            "vantry/r/landed is at " +
                Git(f.repo, {"rev-parse", "--short=7", "vantry/r/landed"}) + "\n");

  // Bad flags are refused before anything is read or written.
  auto bad = Vantry(f.db, {"land", "--run", "r", "--on-failure", "ignore"});
  EXPECT_EQ(bad.exit_code, 30);
  auto missing = Vantry(f.db, {"land", "--run", "r", "--task", "nope", "--json"});
  EXPECT_EQ(missing.exit_code, 40) << missing.out;
}

// A land killed at any point leaves the landing branch before or after a
// whole batch; the next land records what the branch holds and redoes the
// rest, merging nothing twice. Hooks kill the land from inside git (the
// hook's parent is git, git's is vantry); the check kills it directly.
TEST(VantryLand, ALandKilledAnywhereIsFinishedByTheNextWithoutMergingTwice) {
  const std::string both = "Land r/b: Task b\nLand r/a: Task a";
  const std::string kill_vantry = kKillVantry;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string hook, script;  // a git hook that kills the land once
    std::string subjects;      // the landing branch's merges after the kill
  } cases[] = {
      {"while the batch's check runs", {"--check", "if [ -e MARKER ]; then rm MARKER; " + kill_vantry + "; fi"}, "", "", ""},
      {"after the first merge of the batch", {}, "post-merge", "if [ -e MARKER ]; then rm MARKER; " + kill_vantry + "; fi",
       ""},
      {"after the batch's ref update, before its records",
       {},
       "reference-transaction",
       "[ \"$1\" = committed ] && grep -v '^00000' | grep -q refs/heads/vantry/r/landed && [ -e MARKER ] && { rm MARKER; " + kill_vantry +
           "; }; exit 0",
       both},
      {"one at a time, after the first result's ref update",
       {"--batch", "1"},
       "reference-transaction",
       "[ \"$1\" = committed ] && grep -v '^00000' | grep -q refs/heads/vantry/r/landed && [ -e MARKER ] && { rm MARKER; " + kill_vantry +
           "; }; exit 0",
       "Land r/a: Task a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Landing f;
    f.Add("a");
    f.Add("b");
    f.Dispatch("a");
    f.Dispatch("b");
    f.Finish("a", "a.txt", "a\n");
    f.Finish("b", "b.txt", "b\n");
    const std::string marker = f.dir / "kill-once";
    auto with_marker = [&](std::string text) {
      for (size_t at; (at = text.find("MARKER")) != std::string::npos;) text.replace(at, 6, "'" + marker + "'");
      return text;
    };
    WriteFile(marker, "");
    const std::string hook = f.repo + "/.git/hooks/" + c.hook;
    if (!c.hook.empty()) {
      WriteFile(hook, "#!/bin/sh\n" + with_marker(c.script) + "\n");
      ::chmod(hook.c_str(), 0755);
    }
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(with_marker(a));
    auto killed = f.Land(args);
    EXPECT_NE(killed.exit_code, 0) << killed.out;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(f.LandedSubjects(), c.subjects);
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM attempt_landings"), "0");
    if (!c.hook.empty()) std::filesystem::remove(hook);

    auto finished = f.Land(c.args.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--check", "true"});
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(Ids(finished.Json()["data"]["landed"]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.LandedSubjects(), both);
    EXPECT_EQ(f.LandState("a"), "landed");
    EXPECT_EQ(f.LandState("b"), "landed");
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'task_landed'"), "2");
    EXPECT_EQ(Git(f.repo + "/.vantry/worktrees/r/.landing", {"status", "--porcelain"}), "");
  }
}

TEST(VantryLand, ALandingBranchCheckedOutElsewhereIsRefused) {
  Landing f;
  f.Add("a");
  f.Dispatch("a");
  f.Finish("a", "a.txt", "a\n");
  // The run's first code dispatch made the branch at its base.
  EXPECT_EQ(Git(f.repo, {"rev-parse", "vantry/r/landed"}), f.head);
  Git(f.repo, {"checkout", "-q", "vantry/r/landed"});
  auto refused = f.Land();
  EXPECT_EQ(refused.exit_code, 30) << refused.out;
  EXPECT_EQ(refused.Json()["error"]["code"], "invalid_state");
  EXPECT_NE(std::string(refused.Json()["error"]["message"]).find("is checked out in " + f.repo), std::string::npos)
      << refused.out;
  EXPECT_EQ(Git(f.repo, {"rev-parse", "vantry/r/landed"}), f.head);
  EXPECT_EQ(f.LandState("a"), "");
}

TEST(VantryLand, CleanupLandedRemovesOnlyWhatTheLandingBranchHolds) {
  Landing f;
  f.Add("shipped");
  f.Add("pending");
  f.Add("nothing");
  for (const char* t : {"shipped", "pending", "nothing"}) f.Dispatch(t);
  auto refused = Vantry(f.db, {"cleanup", "--run", "r", "--landed"});
  EXPECT_EQ(refused.exit_code, 10) << refused.err;  // nothing finished yet

  f.Finish("shipped", "s.txt", "s\n");
  MustVantry(f.db, {"land", "--run", "r"});
  f.Finish("pending", "p.txt", "p\n");  // done after the land: not on the branch
  f.ReportDone("nothing");
  MustVantry(f.db, {"reconcile", "--run", "r"});

  auto cleaned = Vantry(f.db, {"cleanup", "--run", "r", "--landed", "--json"});
  ASSERT_EQ(cleaned.exit_code, 0) << cleaned.err;
  auto data = cleaned.Json()["data"];
  EXPECT_EQ(Ids(data["deleted_branches"]), (std::vector<std::string>{"nothing", "shipped"})) << data.dump();
  EXPECT_EQ(Ids(data["kept_branches"]), std::vector<std::string>{"pending"});
  EXPECT_EQ(f.Branches(), "vantry/r/pending/attempt-1");  // and the landing branch
  EXPECT_FALSE(std::filesystem::exists(f.Worktree("shipped")));
  EXPECT_TRUE(std::filesystem::exists(f.Worktree("pending") + "/p.txt"));
  EXPECT_EQ(QueryScalar(f.db, "SELECT group_concat(task_id) FROM (SELECT task_id FROM task_attempts WHERE workspace_status = 'cleaned' ORDER BY task_id) AS s"),
            "nothing,shipped");

  auto combined = Vantry(f.db, {"cleanup", "--run", "r", "--landed", "--force"});
  EXPECT_EQ(combined.exit_code, 30);
  auto again = Vantry(f.db, {"cleanup", "--run", "r", "--landed"});
  EXPECT_EQ(again.exit_code, 10);
  EXPECT_NE(again.err.find("kept vantry/r/pending/attempt-1: holds commits that vantry/r/landed lacks"),
            std::string::npos)
      << again.err;
}

// The server restarts between two results of a land (from its check, while
// the land holds no transaction): the land reconnects for its next
// transaction and goes on, and its report names every result it landed,
// those before the break among them, each landed and recorded once.
TEST(PostgresOutage, ALandWhoseServerRestartsBetweenTwoResultsGoesOnAndReportsEveryResult) {
  if (RestartableCluster().empty()) GTEST_SKIP() << "needs a test cluster it may restart";
  Landing f;
  const std::vector<std::string> tasks{"t1", "t2", "t3", "t4"};
  for (const auto& t : tasks) {
    f.Add(t);
    f.Dispatch(t);
  }
  for (const auto& t : tasks) f.Finish(t, t + ".txt", t + "\n");
  const std::string checks = f.dir / "checks";
  const std::string check = "n=$(($(cat '" + checks + "' 2>/dev/null || echo 0) + 1)); echo $n > '" + checks +
                            "'; if [ $n -eq 2 ]; then " + ServerShellCommand("stop-server") + " && " +
                            ServerShellCommand("start-server") + "; fi";

  // One result a batch, so that the restart falls between two of them.
  auto landed = f.Land({"--check", check, "--batch", "1"});
  ASSERT_EQ(landed.exit_code, 0) << landed.out << landed.err;
  auto data = landed.Json()["data"];
  EXPECT_EQ(Ids(data["landed"]), tasks) << data.dump();
  EXPECT_EQ(RunTool({"cat", checks}).out, "4\n") << "each merge is checked once";
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'task_landed'"), "4");
  EXPECT_EQ(f.LandedSubjects(), "Land r/t4: Task t4\nLand r/t3: Task t3\nLand r/t2: Task t2\nLand r/t1: Task t1");
  for (const auto& t : tasks) EXPECT_EQ(f.LandState(t), "landed") << t;
}

}  // namespace
}  // namespace e2e
