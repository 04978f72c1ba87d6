// The land as a merge queue, with real git: a batch is merged onto a
// candidate and checked once, a red batch is bisected down to the results
// that break it, a conflict takes one result (and what waits for it) out, a
// flaky check passes on a retry, verify commands of the tasks run beside the
// check, the team's branch is brought up to the landing branch, and two
// lands of one run never overlap while the repository stays free for
// dispatches during a check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "landing_fixture.h"

namespace e2e {
namespace {

// A check that fails while a file named bad-*.txt is in the tree.
const std::string kNoBadFiles = "if ls bad-*.txt >/dev/null 2>&1; then echo broken by $(ls bad-*.txt); exit 1; fi";

std::vector<int64_t> Batches(const nlohmann::json& landed) {
  std::vector<int64_t> out;
  for (const auto& l : landed) out.push_back(l["batch"]);
  return out;
}

std::string Tip(const std::string& repo, const std::string& ref) { return Git(repo, {"rev-parse", ref}); }

TEST(VantryLandQueue, AGreenBatchIsCheckedOnceAndMovesTheBranchOnce) {
  struct Case {
    std::string batch;
    std::vector<int64_t> batches;
    int64_t checks;
  } cases[] = {{"50", {1, 1, 1}, 1}, {"1", {1, 2, 3}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("--batch " + c.batch);
    Landing f;
    for (const char* t : {"a", "b", "c"}) {
      f.Add(t);
      f.Dispatch(t);
      f.Finish(t, std::string(t) + ".txt", std::string(t) + "\n");
    }
    auto landed = f.Land({"--check", "test -e a.txt && echo checked", "--batch", c.batch});
    ASSERT_EQ(landed.exit_code, 0) << landed.err;
    auto data = landed.Json()["data"];
    EXPECT_EQ(Ids(data["landed"]), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Batches(data["landed"]), c.batches);
    EXPECT_EQ(data["checks_run"], c.checks);
    EXPECT_TRUE(data["failed"].empty());
    EXPECT_EQ(data["tip"], Tip(f.repo, "vantry/r/landed"));
    EXPECT_EQ(data["landed"][2]["landed_commit"], data["tip"]);
    EXPECT_EQ(f.LandedSubjects(), "Land r/c: Task c\nLand r/b: Task b\nLand r/a: Task a");
    // The branch was created, then moved once per batch.
    EXPECT_EQ(Git(f.repo, {"reflog", "show", "--format=%gs", "refs/heads/vantry/r/landed"}),
              std::string(c.batch == "1" ? "vantry land\nvantry land\n" : "") + "vantry land\nbranch: Created from " +
                  f.head);
    EXPECT_EQ(Git(f.repo + "/.vantry/worktrees/r/.landing", {"status", "--porcelain"}), "");
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'task_landed'"), "3");
  }
}

// Eight results, some of which break the check. The batch is bisected until
// each of those is alone; everything else lands, in order, and the ones that
// broke it go back to their worker from the tip that holds the rest.
TEST(VantryLandQueue, ARedBatchIsBisectedAndOnlyTheResultsThatBreakTheCheckGoBack) {
  struct Case {
    std::vector<std::string> bad;
  } cases[] = {{{"t3"}}, {{"t2", "t7"}}, {{"t1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad.front());
    Landing f;
    std::vector<std::string> good;
    for (int i = 1; i <= 8; ++i) {
      const std::string t = "t" + std::to_string(i);
      const bool bad = std::find(c.bad.begin(), c.bad.end(), t) != c.bad.end();
      f.Add(t);
      f.Dispatch(t);
      f.Finish(t, (bad ? "bad-" : "good-") + t + ".txt", t + "\n");
      if (!bad) good.push_back(t);
    }
    // t8 waits for the first bad result once the edge is there.
    MustVantry(f.db, {"dep", "add", "--run", "r", "--task", "t8", "--depends-on", c.bad.front()});
    good.pop_back();

    auto landed = f.Land({"--check", kNoBadFiles});
    ASSERT_EQ(landed.exit_code, 0) << landed.err;
    auto data = landed.Json()["data"];
    EXPECT_EQ(Ids(data["landed"]), good);
    EXPECT_EQ(Ids(data["failed"]), c.bad);
    for (const auto& failed : data["failed"]) {
      EXPECT_EQ(failed["reason"], "check_failed");
      EXPECT_EQ(failed["command"], kNoBadFiles);
      EXPECT_EQ(failed["output"], "broken by bad-" + failed["task_id"].get<std::string>() + ".txt\n(exit status 1)");
      EXPECT_EQ(failed["new_attempt_no"], 2);
    }
    ASSERT_EQ(data["skipped"].size(), 1u);
    EXPECT_EQ(data["skipped"][0]["task_id"], "t8");
    EXPECT_EQ(data["skipped"][0]["waits_for"], nlohmann::json::array({c.bad.front()}));
    // 2 * ceil(log2 8) + 2 at most.
    EXPECT_LE(data["checks_run"].get<int64_t>(), 8) << data["checks_run"];
    EXPECT_EQ(Git(f.repo, {"ls-tree", "--name-only", "vantry/r/landed"}).find("bad-"), std::string::npos);
    // The new attempts start from everything that landed.
    for (const auto& t : c.bad) {
      EXPECT_EQ(QueryScalar(f.db, "SELECT base_commit FROM task_attempts WHERE task_id = '" + t +
                                      "' AND attempt_no = 2"),
                Tip(f.repo, "vantry/r/landed"));
    }
  }
}

// A result that conflicts with one merged before it in the batch is taken
// out, with what waits for it; the rest is checked once and lands.
TEST(VantryLandQueue, AConflictInsideABatchTakesOutThatResultAndWhatWaitsForIt) {
  Landing f;
  for (const char* t : {"a", "b", "c", "d"}) {
    f.Add(t);
    f.Dispatch(t);
  }
  f.Finish("a", "shared.txt", "from a\n");
  f.Finish("b", "shared.txt", "from b\n");
  f.Finish("c", "c.txt", "c\n");
  f.Finish("d", "d.txt", "d\n");
  MustVantry(f.db, {"dep", "add", "--run", "r", "--task", "d", "--depends-on", "b"});

  auto landed = f.Land({"--check", "true"});
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  auto data = landed.Json()["data"];
  EXPECT_EQ(Ids(data["landed"]), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Batches(data["landed"]), (std::vector<int64_t>{1, 1}));
  ASSERT_EQ(Ids(data["failed"]), std::vector<std::string>{"b"});
  EXPECT_EQ(data["failed"][0]["reason"], "conflict");
  EXPECT_EQ(data["failed"][0]["paths"], nlohmann::json::array({"shared.txt"}));
  EXPECT_EQ(Ids(data["skipped"]), std::vector<std::string>{"d"});
  EXPECT_EQ(data["checks_run"], 1);
  EXPECT_EQ(f.LandState("b"), "conflict");

  // Landing d alone names what holds it: b went back to work.
  auto alone = Vantry(f.db, {"land", "--run", "r", "--task", "d"});
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(alone.out, "skipped b: not done\nskipped d: a dependency has not landed\nvantry/r/landed is at " +
                           Git(f.repo, {"rev-parse", "--short=7", "vantry/r/landed"}) + "\n");
}

// A check that fails once and then passes: with retries the result lands
// and the check is reported flaky; without, the failure counts.
TEST(VantryLandQueue, AFlakyCheckPassesOnARetryAndIsReported) {
  struct Case {
    std::string retries;
    bool lands;
    int64_t checks;
  } cases[] = {{"0", false, 1}, {"1", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("--check-retries " + c.retries);
    Landing f;
    f.Add("a");
    f.Dispatch("a");
    f.Finish("a", "a.txt", "a\n");
    const std::string marker = f.dir / "flake-once";
    WriteFile(marker, "");
    const std::string check = "if [ -e '" + marker + "' ]; then rm '" + marker + "'; echo flake; exit 1; fi";
    auto landed = Vantry(f.db, {"land", "--run", "r", "--check", check, "--check-retries", c.retries,
                                "--on-failure", "report"});
    ASSERT_EQ(landed.exit_code, 0) << landed.err;
    const std::string tip = Git(f.repo, {"rev-parse", "--short=7", "vantry/r/landed"});
    if (c.lands) {
      EXPECT_EQ(landed.out, "landed a as " + tip + "\nflaky: `" + check + "` failed 1 time, then passed\n" +
                                "checks run: 2\nvantry/r/landed is at " + tip + "\n");
      EXPECT_EQ(f.LandState("a"), "landed");
    } else {
      EXPECT_EQ(landed.out, "could not land a: check failed (exit status 1)\nchecks run: 1\nvantry/r/landed is at " +
                                tip + "\n");
      EXPECT_EQ(f.LandState("a"), "check_failed");
    }
  }
  Landing f;
  f.Add("a");
  f.Dispatch("a");
  f.Finish("a", "a.txt", "a\n");
  const std::string marker = f.dir / "flake-once";
  WriteFile(marker, "");
  auto json = f.Land({"--check", "if [ -e '" + marker + "' ]; then rm '" + marker + "'; exit 1; fi",
                      "--check-retries", "2"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto flaky = json.Json()["data"]["flaky"];
  ASSERT_EQ(flaky.size(), 1u);
  EXPECT_EQ(flaky[0]["failures"], 1);
  EXPECT_EQ(flaky[0]["batch"], 1);
  EXPECT_EQ(json.Json()["data"]["checks_run"], 2);

  for (const char* bad : {"0", "-1"}) {
    auto refused = Vantry(f.db, {"land", "--run", "r", std::string(bad) == "0" ? "--batch" : "--check-retries", bad});
    EXPECT_EQ(refused.exit_code, 30) << refused.err;
  }
}

// Verify commands: the run's default and a task's own run on the candidate
// beside the check; the task whose command fails does not land, and why
// shows each command with its last result.
TEST(VantryLandQueue, VerifyCommandsOfTheTasksDecideWhetherTheirResultsLand) {
  Landing f({"--verify", "true"});
  f.Add("a");
  f.Add("b", "", "normal", {"--verify", "test ! -e b.txt"});
  f.Dispatch("a");
  f.Dispatch("b");
  f.Finish("a", "a.txt", "a\n");
  f.Finish("b", "b.txt", "b\n");

  auto landed = Vantry(f.db, {"land", "--run", "r", "--on-failure", "report"});
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  const std::string tip = Git(f.repo, {"rev-parse", "--short=7", "vantry/r/landed"});
  EXPECT_EQ(landed.out, "landed a as " + tip +
                            "\ncould not land b: verify command `test ! -e b.txt` failed (exit status 1)\n"
                            "checks run: 2\nvantry/r/landed is at " +
                            tip + "\n");
  EXPECT_EQ(f.LandState("b"), "check_failed");

  auto why_a = Vantry(f.db, {"why", "--run", "r", "--task", "a"});
  EXPECT_NE(why_a.out.find("verify: true (passed on attempt 1)\n"), std::string::npos) << why_a.out;
  auto why_b = Vantry(f.db, {"why", "--run", "r", "--task", "b", "--json"});
  ASSERT_EQ(why_b.exit_code, 0) << why_b.err;
  EXPECT_EQ(why_b.Json()["data"]["verify"],
            nlohmann::json::parse(R"([{"command":"test ! -e b.txt","last_result":"failed","last_attempt_no":1}])"));

  // A blank command is refused before anything is written.
  auto blank = Vantry(f.db, {"task", "add", "--run", "r", "--task", "c", "--title", "C", "--verify", " "});
  EXPECT_EQ(blank.exit_code, 30) << blank.err;
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM tasks WHERE task_id = 'c'"), "0");
}

// --onto: the team's branch follows the landing branch. It is fast-forwarded
// when the landing branch holds it, merged into the landing branch first
// when it moved on; a conflict, or its checkout holding changes, moves
// nothing. The checkout follows the branch it has checked out.
TEST(VantryLandQueue, OntoBringsTheTeamsBranchUpToTheLandingBranch) {
  struct Case {
    std::string name, outcome;
  } cases[] = {{"fast_forward", "fast_forward"}, {"merged", "merged"},     {"conflict", "conflict"},
               {"check_failed", "check_failed"}, {"refused", "refused"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Landing f;
    const std::string team = Git(f.repo, {"symbolic-ref", "--short", "HEAD"});
    const std::string remote = f.dir / "remote.git";
    Git(f.dir.path(), {"init", "-q", "--bare", remote});
    Git(f.repo, {"remote", "add", "origin", remote});
    f.Add("a");
    f.Dispatch("a");
    f.Finish("a", "a.txt", "a\n");
    if (c.name == "merged") CommitFile(f.repo, "team.txt", "team\n", "Team work");
    if (c.name == "conflict") CommitFile(f.repo, "a.txt", "the team's a\n", "Team a");
    if (c.name == "check_failed") CommitFile(f.repo, "team-bad.txt", "breaks the check\n", "Team breaks it");
    if (c.name == "refused") WriteFile(f.repo + "/README", "edited\n");
    const std::string team_before = Tip(f.repo, team);

    auto landed = f.Land({"--check", "test ! -e team-bad.txt", "--onto", team, "--push", "origin"});
    ASSERT_EQ(landed.exit_code, 0) << landed.err;
    auto data = landed.Json()["data"];
    EXPECT_EQ(Ids(data["landed"]), std::vector<std::string>{"a"});
    EXPECT_EQ(data["onto"]["outcome"], c.outcome) << data;
    const std::string landing_tip = Tip(f.repo, "vantry/r/landed");
    EXPECT_EQ(Tip(remote, "vantry/r/landed"), landing_tip);
    if (c.outcome == "fast_forward" || c.outcome == "merged") {
      EXPECT_EQ(Tip(f.repo, team), landing_tip);
      EXPECT_EQ(Tip(remote, team), landing_tip);
      EXPECT_EQ(ReadWholeFile(f.repo + "/a.txt"), "a\n");  // the checkout followed
      EXPECT_EQ(Git(f.repo, {"status", "--porcelain"}), "");
    } else {
      EXPECT_EQ(Tip(f.repo, team), team_before);
      EXPECT_EQ(Git(remote, {"branch", "--list", team}), "");
    }
    if (c.outcome == "merged") {
      EXPECT_EQ(Git(f.repo, {"log", "-1", "--format=%s", "vantry/r/landed"}), "Merge " + team + " into vantry/r/landed");
      EXPECT_EQ(Git(f.repo, {"show", "vantry/r/landed:team.txt"}), "team");
      EXPECT_EQ(data["checks_run"], 2);
    }
    if (c.outcome == "conflict") {
      EXPECT_EQ(data["onto"]["paths"], nlohmann::json::array({"a.txt"}));
      EXPECT_EQ(data["landed"][0]["landed_commit"], landing_tip);
    }
    if (c.outcome == "check_failed") {
      EXPECT_EQ(data["onto"]["command"], "test ! -e team-bad.txt");
      EXPECT_EQ(data["onto"]["output"], "(exit status 1)");
      EXPECT_EQ(data["landed"][0]["landed_commit"], landing_tip);
    }
    if (c.outcome == "refused") {
      EXPECT_EQ(data["onto"]["reason"], "it is checked out in " + f.repo +
                                            " with changes (first: README); commit or stash them and land again");
      EXPECT_EQ(ReadWholeFile(f.repo + "/README"), "edited\n");
    }
  }

  // The run's own --onto is every land's; a branch that does not exist is
  // refused before anything lands.
  Landing g({"--onto", "nowhere"});
  g.Add("a");
  g.Dispatch("a");
  g.Finish("a", "a.txt", "a\n");
  auto missing = g.Land();
  EXPECT_EQ(missing.exit_code, 30) << missing.out;
  EXPECT_NE(missing.out.find("branch nowhere (--onto) does not exist"), std::string::npos) << missing.out;
  EXPECT_EQ(g.LandState("a"), "");
  Git(g.repo, {"branch", "nowhere", g.head});
  auto forwarded = g.Land();
  ASSERT_EQ(forwarded.exit_code, 0) << forwarded.err;
  EXPECT_EQ(forwarded.Json()["data"]["onto"]["outcome"], "fast_forward");
  EXPECT_EQ(Tip(g.repo, "nowhere"), Tip(g.repo, "vantry/r/landed"));
}

// While a land checks, a second land of the run is refused (it never
// reports the first one's results), and the repository is free: a dispatch
// into it goes through before the check ends.
TEST(VantryLandQueue, TwoLandsOfARunNeverOverlapAndACheckHoldsNoRepositoryLock) {
  Landing f;
  f.Add("a");
  f.Add("b");
  f.Dispatch("a");
  f.Finish("a", "a.txt", "a\n");
  const std::string started = f.dir / "started", go = f.dir / "go";
  const std::string check = "touch '" + started + "'; i=0; while [ ! -e '" + go +
                            "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done";
  auto first = Start(kVantry, {"--db", f.db, "land", "--run", "r", "--json", "--check", check});
  for (int i = 0; i < 1200 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(started));

  auto second = f.Land();
  EXPECT_EQ(second.exit_code, 30) << second.out;
  EXPECT_NE(second.out.find("a land of run r is running (pid " + std::to_string(first.pid) + ")"),
            std::string::npos)
      << second.out;
  {
    // Were the repository locked, the dispatch would give up after this long.
    ScopedChildVariable limit("VANTRY_GIT_TIMEOUT=30");
    f.Dispatch("b");
  }
  EXPECT_TRUE(std::filesystem::exists(f.Worktree("b")));
  EXPECT_FALSE(std::filesystem::exists(go));  // the check was still running
  WriteFile(go, "");
  auto done = Finish(first);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(Ids(done.Json()["data"]["landed"]), std::vector<std::string>{"a"});

  f.Finish("b", "b.txt", "b\n");
  auto next = f.Land();
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(Ids(next.Json()["data"]["landed"]), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace e2e
