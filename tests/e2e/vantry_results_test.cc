// The result of done code work: reconcile records the tip of the attempt's
// branch when the worker committed something, and the people's views say
// "done, no result" when it did not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "fixtures.h"
#include "harness.h"
#include "inbox_cli_helpers.h"
#include "terminal_run.h"

namespace e2e {
namespace {

// The run "r" with code tasks "with" and "without" (and "later"), each
// dispatched into its own worktree of the fixture's repository.
struct Results : RepoFixture {
  Results() {
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
    for (const char* task : {"with", "without", "later"}) {
      MustVantry(db, {"task", "add", "--run", "r", "--task", task, "--title", std::string("Task ") + task,
                      "--default-to", "backend"});
      MustVantry(db, {"dispatch", "--run", "r", "--task", task, "--repo-path", repo});
    }
  }
  void Finish(const std::string& task) {
    const std::string thread = ThreadOf(db, task);
    MustInbox(db, {"claim", "--agent", "backend", "--thread", thread});
    MustInbox(db, {"done", "--agent", "backend", "--thread", thread, "--summary", "finished"});
  }
  std::string ResultOf(const std::string& task) {
    return QueryScalar(db, "SELECT coalesce(result_commit, 'null') FROM task_attempts WHERE task_id = '" + task + "'");
  }
};

TEST(VantryResults, ReconcileRecordsTheTipOfABranchWithCommitsAndNothingElse) {
  Results f;
  const std::string tip = CommitFile(f.Worktree("with"), "api.txt", "endpoint\n", "Add the endpoint");
  f.Finish("with");
  f.Finish("without");
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.ResultOf("with"), tip);
  EXPECT_EQ(f.ResultOf("without"), "null");
  EXPECT_EQ(f.ResultOf("later"), "null");  // still dispatched

  // A commit made after the task was done changes nothing recorded.
  CommitFile(f.Worktree("with"), "late.txt", "late\n", "Too late");
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.ResultOf("with"), tip);

  // The leader's wait records it too.
  const std::string after = QueryScalar(f.db, "SELECT max(event_id) FROM events");
  const std::string later = CommitFile(f.Worktree("later"), "b.txt", "b\n", "Do the later part");
  f.Finish("later");
  auto waited = Vantry(f.db, {"wait", "--run", "r", "--after-event", after, "--for", "task_done", "--timeout-seconds",
                              "30", "--json"});
  ASSERT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_EQ(f.ResultOf("later"), later);
  EXPECT_EQ(waited.Json()["ok"], true);
}

TEST(VantryResults, ViewsShowDoneWorkWithoutAResult) {
  Results f;
  CommitFile(f.Worktree("with"), "api.txt", "endpoint\n", "Add the endpoint");
  f.Finish("with");
  f.Finish("without");
  MustVantry(f.db, {"reconcile", "--run", "r"});

  auto status = RunInTerminal(kVantry, {"--db", f.db, "--no-color", "status", "--run", "r"});
  ASSERT_EQ(status.exit_code, 0) << status.screen;
  EXPECT_TRUE(std::regex_search(status.screen, std::regex("\nwithout +done, no result +backend +1 "))) << status.screen;
  EXPECT_TRUE(std::regex_search(status.screen, std::regex("\nwith +done +backend +1 "))) << status.screen;
  // The plain lines keep the status word.
  EXPECT_NE(Vantry(f.db, {"status", "--run", "r"}).out.find("without\tdone\tTask without\n"), std::string::npos);

  auto graph = Vantry(f.db, {"graph", "--run", "r"});
  EXPECT_NE(graph.out.find("without  done, no result  Task without"), std::string::npos) << graph.out;
  EXPECT_NE(graph.out.find("with  done  Task with"), std::string::npos) << graph.out;
  auto json = Vantry(f.db, {"graph", "--run", "r", "--json"}).Json();
  for (const auto& t : json["data"]["tasks"])
    EXPECT_EQ(t["no_result"], t["task_id"] == "without") << t.dump();

  auto why = Vantry(f.db, {"why", "--run", "r", "--task", "without"});
  EXPECT_NE(why.out.find("why: the task is done, but attempt 1 committed nothing on vantry/r/without/attempt-1 beyond "
                         "its base commit (done, no result); its dependents wait\n"),
            std::string::npos)
      << why.out;
  // The leader's event carries the result it can land.
  auto payload = nlohmann::json::parse(
      QueryScalar(f.db, "SELECT payload_json FROM events WHERE event_type = 'task_done' AND task_id = 'with'"));
  EXPECT_EQ(payload["result_commit"], f.ResultOf("with"));
  auto empty = nlohmann::json::parse(
      QueryScalar(f.db, "SELECT payload_json FROM events WHERE event_type = 'task_done' AND task_id = 'without'"));
  EXPECT_FALSE(empty.contains("result_commit")) << empty.dump();
}

}  // namespace
}  // namespace e2e
