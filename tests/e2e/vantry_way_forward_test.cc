// A leader and its workers never reach a dead end without a word: input is
// checked before the database, a run follows its tasks unless it was
// cancelled as a whole, worker commands never make a database of their own,
// code work is decided out loud, and work that came back without a result,
// or was cancelled, can be given another attempt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine.h"
#include "fixtures.h"
#include "harness.h"
#include "terminal_run.h"

namespace e2e {
namespace {

std::string RunStatus(const std::string& db) { return QueryScalar(db, "SELECT status FROM runs WHERE run_id = 'r'"); }

TEST(VantryWayForward, InputIsCheckedBeforeTheDatabaseIsLookedAt) {
  TempDir dir;
  const std::string missing = dir / "none.db";
  // A blank run id is invalid input, never "not found", and no database is
  // looked at (or made) for it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"dispatch", "--run", " ", "--task", "A", "--to", "w"},
           {"wait", "--run", " "},
           {"status", "--run", " "},
           {"retry", "--run", "r", "--task", " "},
           {"land", "--run", "  "}}) {
    auto r = Vantry(missing, args);
    EXPECT_EQ(r.exit_code, 30) << CommandLine(kVantry, args) << "\n" << r.err;
    EXPECT_NE(r.err.find(" id is required"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no database"), std::string::npos) << r.err;
  }
  if (!OnPostgres()) {
    EXPECT_FALSE(Exists(missing));
  }

  // Where the checks have an order, a word outside the vocabulary no
  // longer wins over an earlier check.
  RunFixture f;
  auto update = Inbox(f.db, {"--agent", "w", "update", "--thread", "thr_x", "--status", "done", "--summary", "s",
                             "--payload-json", "{bad"});
  EXPECT_EQ(update.exit_code, 30);
  EXPECT_NE(update.err.find("payload-json must be valid JSON"), std::string::npos) << update.err;
  auto council = Vantry(f.db, {"council", "start", "--run", "c1", "--mode", "nonsense"});
  EXPECT_EQ(council.exit_code, 30);
  EXPECT_NE(council.err.find("at least one of target"), std::string::npos) << council.err;
  auto task = Vantry(f.db, {"task", "add", "--run", "r", "--task", " ", "--title", "T", "--priority", "urgent"});
  EXPECT_EQ(task.exit_code, 30);
  EXPECT_NE(task.err.find("task id is required"), std::string::npos) << task.err;
}

TEST(VantryWayForward, ARunFollowsItsTasksUnlessCancelledAsAWhole) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "cancel --run" : "cancel --run --task");
    DispatchedFixture f("w");
    MustInbox(f.db, {"--agent", "w", "claim", "--thread", f.thread});
    MustInbox(f.db, {"--agent", "w", "done", "--thread", f.thread, "--summary", "done"});
    std::vector<std::string> cancel{"cancel", "--run", "r"};
    if (!whole) cancel.insert(cancel.end(), {"--task", "a"});
    MustVantry(f.db, cancel);
    EXPECT_EQ(RunStatus(f.db), "cancelled");
    MustVantry(f.db, {"reconcile", "--run", "r"});
    EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM tasks WHERE task_id = 'a'"), "done");
    EXPECT_EQ(RunStatus(f.db), whole ? "cancelled" : "done");
  }
}

TEST(VantryWayForward, WorkerCommandsNeverMakeADatabase) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--agent", "bob", "next"},
           {"--agent", "bob", "claim", "--thread", "thr_1"},
           {"--agent", "bob", "done", "--thread", "thr_1", "--summary", "s"},
           {"--agent", "bob", "fetch"}}) {
    auto r = RunProgram(kInbox, args, dir.path());
    EXPECT_NE(r.exit_code, 0) << CommandLine(kInbox, args);
    EXPECT_NE(r.exit_code, 50) << r.err;
    EXPECT_NE(r.err.find("no database at .agents/coord.db; run `inbox where`"), std::string::npos) << r.err;
  }
  EXPECT_EQ(RunProgram(kInbox, {"--agent", "bob", "next"}, dir.path()).exit_code, 10);
  EXPECT_FALSE(Exists(dir / ".agents"));
  // Creating work makes it.
  auto sent = RunProgram(kInbox, {"--agent", "lead", "send", "--to", "bob", "--subject", "s", "--summary", "s"}, dir.path());
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(Exists(dir / ".agents/coord.db"));
}


TEST(VantryWayForward, CodeWorkIsDecidedOutLoud) {
  RepoFixture f;
  MustVantry(f.db, {"run", "init", "--run", "r", "--goal", "g"});
  MustVantry(f.db, {"run", "init", "--run", "all", "--goal", "g", "--code-work", "always"});
  struct Case {
    std::string run, task, role, code_work;
    bool worktree;
    std::string reason;
  } cases[] = {
      {"r", "coded", "coder", "auto", true, "its role is \"coder\""},
      {"r", "notes", "writer", "auto", false, "role \"writer\" and acceptance name no code work"},
      {"r", "forced", "writer", "always", true, "the task says --code-work always"},
      {"r", "plain", "backend", "never", false, "the task says --code-work never"},
      {"all", "docs", "writer", "auto", true, "run all says --code-work always"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    MustVantry(f.db, {"task", "add", "--run", c.run, "--task", c.task, "--title", c.task, "--default-to", c.role,
                      "--code-work", c.code_work});
    auto r = Vantry(f.db, {"dispatch", "--run", c.run, "--task", c.task, "--repo-path", f.repo, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto data = r.Json()["data"];
    EXPECT_EQ(data["code_work"], c.worktree);
    EXPECT_EQ(data["code_work_reason"], c.reason);
    EXPECT_EQ(data["attempt"].contains("worktree_path"), c.worktree);
  }
  // The plain line stays as it was; a terminal is told where the work happens.
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "essay", "--title", "E", "--default-to", "writer"});
  auto shown = RunInTerminal(kVantry, {"--db", f.db, "dispatch", "--run", "r", "--task", "essay"});
  EXPECT_NE(shown.screen.find("dispatched task essay to writer as thread thr_"), std::string::npos) << shown.screen;
  EXPECT_NE(shown.screen.find("no worktree: role \"writer\" and acceptance name no code work; pass --code-work always"),
            std::string::npos)
      << shown.screen;
  auto bad = Vantry(f.db, {"task", "add", "--run", "r", "--task", "x", "--title", "X", "--code-work", "sometimes"});
  EXPECT_EQ(bad.exit_code, 30);
  EXPECT_NE(bad.err.find("code-work must be auto, always or never"), std::string::npos) << bad.err;
  auto help = Vantry(f.db, {"task", "add", "--help"});
  EXPECT_NE(help.out.find("developer"), std::string::npos) << help.out;
}


// The run "r" in the fixture's repository with code work api (backend) and
// its dependent docs (writer, no code), as a leader's first round has it.
struct FirstRound : RepoFixture {
  FirstRound() {
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "api", "--title", "Endpoint", "--default-to", "backend"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "docs", "--title", "Docs", "--default-to", "writer",
                    "--depends-on", "api"});
    MustVantry(db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", repo});
  }
  void Done(const std::string& task, const std::string& agent) {
    const std::string thread = ThreadOf(db, task);
    MustInbox(db, {"claim", "--agent", agent, "--thread", thread});
    MustInbox(db, {"done", "--agent", agent, "--thread", thread, "--summary", "done"});
  }
  std::string Status(const std::string& task) {
    return QueryScalar(db, "SELECT status FROM tasks WHERE task_id = '" + task + "'");
  }
  std::string Next(const std::string& task) {
    auto why = Vantry(db, {"why", "--run", "r", "--task", task, "--json"});
    EXPECT_EQ(why.exit_code, 0) << why.err;
    return why.Json()["data"]["next_command"];
  }
};

TEST(VantryWayForward, DoneWithoutAResultGoesBackToWorkAndItsDependentWaits) {
  FirstRound f;
  f.Done("api", "backend");  // nothing committed
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.Status("api"), "done");
  EXPECT_EQ(f.Status("docs"), "planned");
  EXPECT_NE(f.Next("docs").find("retry --run r --task api"), std::string::npos) << f.Next("docs");
  EXPECT_NE(f.Next("api").find("retry --run r --task api"), std::string::npos) << f.Next("api");

  // The retry keeps the way of the first attempt: the same worker, a
  // worktree beside the first, from the run's landing branch.
  auto retried = Vantry(f.db, {"retry", "--run", "r", "--task", "api", "--body", "Commit it", "--json"});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  const auto attempt = retried.Json()["data"]["attempt"];
  EXPECT_EQ(attempt["assigned_to"], "backend");
  EXPECT_EQ(attempt["worktree_path"], f.Worktree("api", 2));
  EXPECT_EQ(attempt["base_ref"], "vantry/r/landed");
  CommitFile(f.Worktree("api", 2), "api.txt", "endpoint\n", "Add the endpoint");
  f.Done("api", "backend");
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.Status("docs"), "planned");  // done, not landed
  MustVantry(f.db, {"land", "--run", "r"});
  EXPECT_EQ(f.Status("docs"), "ready");

  // A result committed after the worker said done is recorded by the next
  // reconcile, and lands.
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "ui", "--title", "Screen", "--default-to", "frontend"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "ui", "--repo-path", f.repo});
  f.Done("ui", "frontend");
  MustVantry(f.db, {"reconcile", "--run", "r"});
  const std::string late = CommitFile(f.Worktree("ui"), "ui.txt", "ui\n", "Screen, late");
  EXPECT_NE(f.Next("ui").find("reconcile --run r"), std::string::npos) << f.Next("ui");  // why saw the commit
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(QueryScalar(f.db, "SELECT result_commit FROM task_attempts WHERE task_id = 'ui'"), late);
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'task_result_recorded'"), "1");
  auto refused = Vantry(f.db, {"retry", "--run", "r", "--task", "ui"});
  EXPECT_EQ(refused.exit_code, 30);  // it has a result now: land it
  auto landed = Vantry(f.db, {"land", "--run", "r", "--task", "ui"});
  EXPECT_NE(landed.out.find("landed ui as "), std::string::npos) << landed.out << landed.err;
}

TEST(VantryWayForward, DependentsStartFromLandedWorkFromTheFirstRound) {
  FirstRound f;
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "web", "--title", "Web", "--default-to", "frontend",
                    "--depends-on", "api"});
  EXPECT_EQ(Git(f.repo, {"rev-parse", "vantry/r/landed"}), f.head);  // made by the first code dispatch
  EXPECT_EQ(QueryScalar(f.db, "SELECT landing_branch FROM run_landings"), "vantry/r/landed");
  CommitFile(f.Worktree("api"), "one.txt", "one\n", "One");
  f.Done("api", "backend");
  // The README's loop: wait, land, dispatch what is ready.
  auto woke = Vantry(f.db, {"wait", "--run", "r", "--for", "task_done", "--timeout-seconds", "30"});
  ASSERT_EQ(woke.exit_code, 0) << woke.err;
  EXPECT_EQ(f.Status("web"), "planned");
  auto early = Vantry(f.db, {"dispatch", "--run", "r", "--task", "web", "--repo-path", f.repo});
  EXPECT_EQ(early.exit_code, 30);
  EXPECT_NE(early.err.find("it waits for api (done, not landed)"), std::string::npos) << early.err;
  MustVantry(f.db, {"land", "--run", "r"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "web", "--repo-path", f.repo});
  EXPECT_TRUE(Exists(f.Worktree("web") + "/one.txt"));
}

TEST(VantryWayForward, ACancelledTaskCanBeRetriedAndItsWorkerIsToldWhy) {
  FirstRound f;
  const std::string first = ThreadOf(f.db, "api");
  MustInbox(f.db, {"claim", "--agent", "backend", "--thread", first});
  MustVantry(f.db, {"cancel", "--run", "r", "--reason", "scope cut"});
  auto late = Inbox(f.db, {"--agent", "backend", "done", "--thread", first, "--summary", "done anyway"});
  EXPECT_EQ(late.exit_code, 30);
  EXPECT_NE(late.err.find("is already terminal: it was cancelled by vantry (scope cut)"), std::string::npos)
      << late.err;
  EXPECT_EQ(RunStatus(f.db), "cancelled");

  // Cancel can be undone: the dispatched task gets another attempt (with
  // its worktree), the one never dispatched goes back to the plan, and the
  // run follows its tasks again.
  auto retried = Vantry(f.db, {"retry", "--run", "r", "--task", "api", "--json"});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(retried.Json()["data"]["attempt"]["worktree_path"], f.Worktree("api", 2));
  EXPECT_EQ(RunStatus(f.db), "running");
  auto reopened = Vantry(f.db, {"retry", "--run", "r", "--task", "docs"});
  ASSERT_EQ(reopened.exit_code, 0) << reopened.err;
  EXPECT_EQ(reopened.out, "reopened task docs (planned)\n");
  EXPECT_EQ(f.Status("docs"), "planned");
}


TEST(VantryWayForward, LeaderReadsShowThreadsAsTheyAreNow) {
  FirstRound f;
  const std::string thread = ThreadOf(f.db, "api");
  MustInbox(f.db, {"claim", "--agent", "backend", "--thread", thread});
  MustInbox(f.db, {"update", "--agent", "backend", "--thread", thread, "--status", "blocked", "--summary",
                   "Which version?"});
  const std::string before = DatabaseSnapshot(f.db);
  // No reconcile ran: the reads show the thread's state and write nothing.
  EXPECT_EQ(Vantry(f.db, {"blocked", "--run", "r"}).out, "api\tWhich version?\n");
  auto status = Vantry(f.db, {"status", "--run", "r"});
  EXPECT_NE(status.out.find("run r status blocked\napi\tblocked\tEndpoint\n"), std::string::npos) << status.out;
  auto graph = Vantry(f.db, {"graph", "--run", "r", "--json"});
  EXPECT_EQ(graph.Json()["data"]["run"]["status"], "blocked") << graph.out;
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
  // The answer goes to the question that is open now.
  auto answered = Vantry(f.db, {"answer", "--run", "r", "--task", "api", "--body", "2.4"});
  EXPECT_EQ(answered.exit_code, 0) << answered.err;
}


TEST(VantryWayForward, WorkerConveniences) {
  FirstRound f;
  // Inside the attempt's worktree the thread is the attempt's own.
  const std::string tree = f.Worktree("api");
  const std::string thread = ThreadOf(f.db, "api");
  auto claimed = RunProgram(kInbox, LocatedArguments({"--db", f.db, "--agent", "backend", "claim"}), tree);
  ASSERT_EQ(claimed.exit_code, 0) << claimed.err;
  EXPECT_NE(claimed.out.find(thread), std::string::npos) << claimed.out;
  auto asked = RunProgram(kInbox,
                          LocatedArguments({"--db", f.db, "--agent", "backend", "update", "--status", "blocked",
                                            "--summary", "Which version?"}),
                          tree + "/.");
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  // Outside it nothing changes: --thread is required.
  EXPECT_EQ(Inbox(f.db, {"--agent", "backend", "done", "--summary", "s"}).exit_code, 30);

  MustVantry(f.db, {"answer", "--run", "r", "--task", "api", "--body", "Use 2.4\nand nothing older"});
  auto answer = RunProgram(kInbox, LocatedArguments({"--db", f.db, "--agent", "backend", "wait-reply", "--print",
                                                     "answer", "--timeout-seconds", "10"}),
                           tree);
  ASSERT_EQ(answer.exit_code, 0) << answer.err;
  EXPECT_EQ(answer.out, "Use 2.4\nand nothing older\n");
}

TEST(VantryWayForward, LeaderConveniences) {
  FirstRound f;
  MustVantry(f.db, {"run", "init", "--run", "other", "--goal", "Other goal"});
  auto runs = Vantry(f.db, {"run", "list"});
  ASSERT_EQ(runs.exit_code, 0) << runs.err;
  EXPECT_TRUE(runs.out.starts_with("other\tactive\tno tasks\t")) << runs.out;
  EXPECT_NE(runs.out.find("\nr\trunning\t1 dispatched, 1 planned\t"), std::string::npos) << runs.out;
  auto running = Vantry(f.db, {"run", "list", "--status", "running", "--json"});
  ASSERT_EQ(running.exit_code, 0) << running.err;
  ASSERT_EQ(running.Json()["data"]["runs"].size(), 1u);
  EXPECT_EQ(running.Json()["data"]["runs"][0]["task_counts"]["dispatched"], 1);

  // A task not yet dispatched changes; one dispatched changes only the
  // worker of its next attempt.
  MustVantry(f.db, {"task", "set", "--run", "r", "--task", "docs", "--title", "Write the docs", "--priority", "high"});
  EXPECT_EQ(QueryScalar(f.db, "SELECT title || ' ' || priority FROM tasks WHERE task_id = 'docs'"),
            "Write the docs high");
  auto refused = Vantry(f.db, {"task", "set", "--run", "r", "--task", "api", "--title", "X"});
  EXPECT_EQ(refused.exit_code, 30);
  EXPECT_NE(refused.err.find("was dispatched already"), std::string::npos) << refused.err;
  MustVantry(f.db, {"task", "set", "--run", "r", "--task", "api", "--default-to", "backend-2"});
  EXPECT_EQ(QueryScalar(f.db, "SELECT default_to FROM tasks WHERE task_id = 'api'"), "backend-2");
  // The rescue of its stalled attempt goes to the worker named since.
  auto rescued = Vantry(f.db, {"rescue", "--run", "r", "--older-than", "0s"});
  ASSERT_EQ(rescued.exit_code, 0) << rescued.err;
  EXPECT_TRUE(rescued.out.starts_with("rescued task api to backend-2 as attempt 2")) << rescued.out;

  // A close id is suggested.
  auto typo = Vantry(f.db, {"why", "--run", "r", "--task", "dosc"});
  EXPECT_EQ(typo.exit_code, 40);
  EXPECT_EQ(typo.err, "task not found: r/dosc (did you mean docs?)\n");
  auto run_typo = Vantry(f.db, {"status", "--run", "othr"});
  EXPECT_EQ(run_typo.err, "run not found: othr (did you mean other?)\n");

  // wait --after-event latest sees only what comes after the newest event.
  auto latest = Vantry(f.db, {"wait", "--run", "r", "--after-event", "latest", "--for", "task_dispatched",
                              "--timeout-seconds", "1", "--json"});
  ASSERT_EQ(latest.exit_code, 0) << latest.err;
  EXPECT_EQ(latest.Json()["data"]["woke"], false);
  EXPECT_EQ(latest.Json()["data"]["next_event_id"], std::stoll(MaxEvent(f.db)));
  EXPECT_EQ(Vantry(f.db, {"wait", "--run", "r", "--after-event", "newest"}).exit_code, 30);
}

}  // namespace
}  // namespace e2e
