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
  if (!OnPostgres()) EXPECT_FALSE(Exists(missing));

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

}  // namespace
}  // namespace e2e
