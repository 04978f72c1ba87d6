// Workers on other machines: a leader's clone and a worker's clone in folders
// of their own, and a bare repository as the remote both reach.
#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "engine.h"
#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

// The leader's repository (the fixture's) with the remote "origin", whose
// configured URL carries a token (git reaches the bare repository through an
// insteadOf rule), and a worker's clone of the bare repository.
struct RemoteFixture : RepoFixture {
  std::string bare = dir / "origin.git";
  std::string worker = Canonical(dir.path()) + "/worker";
  const std::string secret_url = "https://bot:s3cret@git.invalid/team/app.git";
  RemoteFixture() {
    Git(dir.path(), {"clone", "-q", "--bare", repo, bare});
    Git(repo, {"remote", "add", "origin", secret_url});
    Git(repo, {"config", "url." + bare + ".insteadOf", secret_url});
    Git(dir.path(), {"clone", "-q", bare, worker});
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "api", "--title", "Add the endpoint", "--default-to", "w"});
  }
  RunResult Dispatch(const std::string& task = "api") {
    return Vantry(db, {"dispatch", "--run", "r", "--task", task, "--repo-path", repo, "--strict-worktree", "--push",
                       "origin", "--json"});
  }
  std::string RemoteBranches() const { return Git(bare, {"branch", "--list", "vantry/*", "--format=%(refname:short)"}); }
  std::string ResultOf(const std::string& task) const {
    return QueryScalar(db, "SELECT coalesce(result_commit, '') FROM task_attempts WHERE task_id = '" + task + "'");
  }
};

TEST(VantryRemote, AWorkerElsewhereFetchesWorksPushesAndTheLeaderLandsWhatItFetched) {
  RemoteFixture f;
  auto dispatched = f.Dispatch();
  ASSERT_EQ(dispatched.exit_code, 0) << dispatched.err;
  EXPECT_EQ(f.RemoteBranches(), "vantry/r/api/attempt-1");
  const auto payload = dispatched.Json()["data"]["message"]["payload_json"];
  EXPECT_EQ(payload["remote"], "origin");
  EXPECT_EQ(payload["remote_url"], "https://git.invalid/team/app.git");
  EXPECT_EQ(payload["base_commit"], f.head);
  const std::string thread = ThreadOf(f.db, "api");

  // The worker, in its own clone: the same worktree twice.
  auto made = Inbox(f.db, {"workspace", "--thread", thread, "--json"}, f.worker);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string path = made.Json()["data"]["worktree_path"];
  EXPECT_EQ(path, f.worker + "/.vantry/worktrees/r/api/attempt-1");
  EXPECT_EQ(made.Json()["data"]["base_commit"], f.head);
  auto again = Inbox(f.db, {"workspace", "--thread", thread}, f.worker);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, path + "\n");
  EXPECT_EQ(Git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "vantry/r/api/attempt-1");
  // The worker's clone does not count its worktrees as changes.
  EXPECT_EQ(Git(f.worker, {"status", "--porcelain"}), "");

  const std::string pushed = CommitFile(path, "api.txt", "endpoint\n", "Add the endpoint");
  Git(path, {"push", "-q"});
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", thread});
  MustInbox(f.db, {"done", "--agent", "w", "--thread", thread, "--summary", "ok"});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.ResultOf("api"), pushed);

  auto landed = Vantry(f.db, {"land", "--run", "r"});
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  EXPECT_EQ(Git(f.repo, {"show", "vantry/r/landed:api.txt"}), "endpoint");
  // The token went nowhere.
  EXPECT_EQ(DatabaseSnapshot(f.db).find("s3cret"), std::string::npos);
  for (const auto& said : {dispatched.out + dispatched.err, made.out + made.err, landed.out + landed.err}) {
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
  }
}

// The run's own remote: every dispatch of it pushes there, and the land
// pushes the landing branch when asked to.
TEST(VantryRemote, ARunsRemoteServesItsDispatchesAndItsLand) {
  RemoteFixture f;
  for (const char* bad : {"-oops", "two words", "a..b"}) {
    auto refused = Vantry(f.db, {"run", "init", "--run", "r2", "--goal", "g", "--push", bad});
    EXPECT_EQ(refused.exit_code, 30) << bad;
    EXPECT_NE(refused.err.find("is no remote name"), std::string::npos) << refused.err;
  }
  MustVantry(f.db, {"run", "init", "--run", "r2", "--goal", "g", "--push", "origin"});
  MustVantry(f.db, {"task", "add", "--run", "r2", "--task", "api", "--title", "T", "--default-to", "w"});
  MustVantry(f.db, {"dispatch", "--run", "r2", "--task", "api", "--repo-path", f.repo, "--strict-worktree"});
  EXPECT_EQ(f.RemoteBranches(), "vantry/r2/api/attempt-1");
  const std::string thread = QueryScalar(f.db, "SELECT thread_id FROM task_attempts WHERE run_id = 'r2'");
  auto made = Inbox(f.db, {"workspace", "--thread", thread}, f.worker);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string path = made.out.substr(0, made.out.find('\n'));
  CommitFile(path, "api.txt", "endpoint\n", "Add the endpoint");
  Git(path, {"push", "-q"});
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", thread});
  MustInbox(f.db, {"done", "--agent", "w", "--thread", thread, "--summary", "ok"});
  auto landed = Vantry(f.db, {"land", "--run", "r2", "--push", "origin"});
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  EXPECT_NE(landed.out.find("pushed vantry/r2/landed to origin"), std::string::npos) << landed.out;
  EXPECT_EQ(Git(f.bare, {"show", "vantry/r2/landed:api.txt"}), "endpoint");
}

TEST(VantryRemote, AWorkerThatNeverPushedLeavesDoneWithoutAResult) {
  RemoteFixture f;
  ASSERT_EQ(f.Dispatch().exit_code, 0);
  const std::string thread = ThreadOf(f.db, "api");
  auto made = Inbox(f.db, {"workspace", "--thread", thread}, f.worker);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  CommitFile(made.out.substr(0, made.out.find('\n')), "api.txt", "never pushed\n", "Local only");
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", thread});
  MustInbox(f.db, {"done", "--agent", "w", "--thread", thread, "--summary", "ok"});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.ResultOf("api"), "");
  EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM tasks WHERE task_id = 'api'"), "done");
}

// In a run that pushes, a worker in the leader's own repository may commit
// without pushing, and a worker elsewhere may push only after it said done:
// both results are found, the second by a later reconcile.
TEST(VantryRemote, AResultIsFoundOnTheLocalBranchAndALatePushIsFetched) {
  RemoteFixture f;
  ASSERT_EQ(f.Dispatch().exit_code, 0);
  const std::string local = CommitFile(f.Worktree("api"), "api.txt", "local\n", "Local work");
  const std::string api = ThreadOf(f.db, "api");
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", api});
  MustInbox(f.db, {"done", "--agent", "w", "--thread", api, "--summary", "ok"});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.ResultOf("api"), local);

  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "ui", "--title", "Screen", "--default-to", "w"});
  ASSERT_EQ(f.Dispatch("ui").exit_code, 0);
  const std::string ui = ThreadOf(f.db, "ui");
  auto made = Inbox(f.db, {"workspace", "--thread", ui}, f.worker);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string tree = made.out.substr(0, made.out.find('\n'));
  const std::string pushed = CommitFile(tree, "ui.txt", "ui\n", "Screen");
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", ui});
  MustInbox(f.db, {"done", "--agent", "w", "--thread", ui, "--summary", "ok"});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.ResultOf("ui"), "");
  Git(tree, {"push", "-q", "origin", "HEAD:vantry/r/ui/attempt-1"});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(f.ResultOf("ui"), pushed);
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'task_result_recorded'"
                              " AND task_id = 'ui'"),
            "1");
}

// A retry gives the next attempt to a worker where the first one went: its
// branch is pushed to the same remote.
TEST(VantryRemote, TheNextAttemptIsPushedWhereThePreviousOneWas) {
  RemoteFixture f;
  ASSERT_EQ(f.Dispatch().exit_code, 0);
  const std::string thread = ThreadOf(f.db, "api");
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", thread});
  MustInbox(f.db, {"fail", "--agent", "w", "--thread", thread, "--summary", "stuck"});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  auto retried = Vantry(f.db, {"retry", "--run", "r", "--task", "api", "--json"});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(f.RemoteBranches(), "vantry/r/api/attempt-1\nvantry/r/api/attempt-2");
  auto made = Inbox(f.db, {"workspace", "--thread", ThreadOf(f.db, "api")}, f.worker);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, f.worker + "/.vantry/worktrees/r/api/attempt-2\n");
}

TEST(VantryRemote, ADispatchThatCannotPushOrCommitLeavesNoRemoteBranch) {
  RemoteFixture f;
  // Not committed: the pushed branch is deleted again.
  FailInserts(f.db, "task_attempts");
  auto failed = f.Dispatch();
  EXPECT_EQ(failed.exit_code, 50) << failed.out << failed.err;
  EXPECT_EQ(f.RemoteBranches(), "");
  EXPECT_EQ(f.Branches(), "");
  StopFailingInserts(f.db, "task_attempts");

  // A branch of that name on the remote already: refused, naming it.
  Git(f.repo, {"push", "-q", "origin", f.head + ":refs/heads/vantry/r/api/attempt-1"});
  const std::string before = DatabaseSnapshot(f.db);
  auto refused = f.Dispatch();
  EXPECT_EQ(refused.exit_code, 30) << refused.out;
  EXPECT_NE(refused.Json()["error"]["message"].get<std::string>().find(
                "branch vantry/r/api/attempt-1 already exists on remote origin (https://git.invalid/team/app.git)"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
  EXPECT_EQ(f.Branches(), "");

  // A remote the repository does not have.
  auto unknown = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo, "--strict-worktree",
                               "--push", "upstream"});
  EXPECT_EQ(unknown.exit_code, 30);
  EXPECT_NE(unknown.err.find("no remote named \"upstream\""), std::string::npos) << unknown.err;
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
}

TEST(VantryRemote, TheWorkersCommandSaysWhatToDoWhenItCannot) {
  RemoteFixture f;
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "local", "--title", "T", "--default-to", "w"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "local", "--repo-path", f.repo, "--strict-worktree"});
  ASSERT_EQ(f.Dispatch().exit_code, 0);
  struct Case {
    std::string name, thread, cwd, says;
  } cases[] = {
      {"not pushed", ThreadOf(f.db, "local"), f.worker, "was not pushed to a remote"},
      {"no such remote in the clone", ThreadOf(f.db, "api"), f.repo, "no remote named \"origin\""},
  };
  Git(f.repo, {"remote", "rename", "origin", "team"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Inbox(f.db, {"workspace", "--thread", c.thread}, c.cwd);
    EXPECT_EQ(r.exit_code, 30) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The branch deleted on the remote.
  Git(f.bare, {"branch", "-D", "vantry/r/api/attempt-1"});
  auto gone = Inbox(f.db, {"workspace", "--thread", ThreadOf(f.db, "api")}, f.worker);
  EXPECT_EQ(gone.exit_code, 30);
  EXPECT_NE(gone.err.find("branch vantry/r/api/attempt-1 not found on remote origin"), std::string::npos) << gone.err;
}

// The server restarts while `dispatch --ready` pushes the second task's
// branch (from the remote's hook, while the dispatch holds no transaction):
// that task's dispatch, which saved nothing, is made again on a new
// connection, and the command goes on and reports every task it dispatched.
TEST(PostgresOutage, ADispatchOfTheReadyTasksWhoseServerRestartsBetweenTwoGoesOnAndReportsEveryTask) {
  if (RestartableCluster().empty()) GTEST_SKIP() << "needs a test cluster it may restart";
  RemoteFixture f;
  for (const std::string t : {"web", "cli"})
    MustVantry(f.db, {"task", "add", "--run", "r", "--task", t, "--title", "Task " + t, "--default-to", "w"});
  const std::string pushes = f.dir / "pushes";
  const std::string hook = f.bare + "/hooks/pre-receive";
  {
    std::ofstream out(hook);
    out << "#!/bin/sh\nn=$(($(cat '" << pushes << "' 2>/dev/null || echo 0) + 1)); echo $n > '" << pushes
        << "'\nif [ $n -eq 2 ]; then " << ServerShellCommand("stop-server") << " && "
        << ServerShellCommand("start-server") << "; fi\n";
  }
  ASSERT_EQ(RunTool({"chmod", "+x", hook}).exit_code, 0);

  auto r = Vantry(f.db, {"dispatch", "--run", "r", "--ready", "--repo-path", f.repo, "--strict-worktree", "--push",
                         "origin", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto data = r.Json()["data"];
  EXPECT_EQ(data["dispatched"].size(), 3u) << data.dump();
  EXPECT_TRUE(data["failed"].empty()) << data.dump();
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM task_attempts"), "3");
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM threads"), "3");
  EXPECT_EQ(f.RemoteBranches(), "vantry/r/api/attempt-1\nvantry/r/cli/attempt-1\nvantry/r/web/attempt-1");
}

// cleanup --landed of a finished run that pushes: a pushed branch whose
// work landed goes from the remote too, one pushed to since it landed stays
// (there and here), and the run's landing worktree goes.
TEST(VantryRemote, CleanupLandedDeletesThePushedBranchesWhoseWorkLanded) {
  RemoteFixture f;
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "web", "--title", "Add the page", "--default-to", "w"});
  std::map<std::string, std::string> paths;
  for (const std::string task : {"api", "web"}) {
    auto dispatched = f.Dispatch(task);
    ASSERT_EQ(dispatched.exit_code, 0) << dispatched.err;
    const std::string thread = ThreadOf(f.db, task);
    auto made = Inbox(f.db, {"workspace", "--thread", thread}, f.worker);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    paths[task] = made.out.substr(0, made.out.find('\n'));
    CommitFile(paths[task], task + ".txt", task + "\n", "Work on " + task);
    Git(paths[task], {"push", "-q"});
    MustInbox(f.db, {"claim", "--agent", "w", "--thread", thread});
    MustInbox(f.db, {"done", "--agent", "w", "--thread", thread, "--summary", "ok"});
  }
  auto landed = Vantry(f.db, {"land", "--run", "r", "--json"});
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  ASSERT_EQ(landed.Json()["data"]["landed"].size(), 2u);
  CommitFile(paths["web"], "late.txt", "late\n", "After the land");
  Git(paths["web"], {"push", "-q"});
  ASSERT_EQ(QueryScalar(f.db, "SELECT status FROM runs WHERE run_id = 'r'"), "done");

  auto cleaned = Vantry(f.db, {"cleanup", "--run", "r", "--landed", "--json"});
  ASSERT_EQ(cleaned.exit_code, 0) << cleaned.err;
  auto data = cleaned.Json()["data"];
  EXPECT_EQ(data["deleted_branches"],
            nlohmann::json::parse(R"([{"task_id":"api","attempt_no":1,"branch_name":"vantry/r/api/attempt-1",)"
                                  R"("remote":"origin","reason":"landed"},{"task_id":"api","attempt_no":1,)"
                                  R"("branch_name":"vantry/r/api/attempt-1","reason":"empty"}])"));
  EXPECT_EQ(data["kept_branches"],
            nlohmann::json::parse(R"([{"task_id":"web","attempt_no":1,"branch_name":"vantry/r/web/attempt-1",)"
                                  R"("remote":"origin","reason":"holds commits that vantry/r/landed lacks"}])"));
  EXPECT_EQ(f.RemoteBranches(), "vantry/r/web/attempt-1");
  const std::string landing = f.repo + "/.vantry/worktrees/r/.landing";
  EXPECT_EQ(data["landing_worktree_removed"], landing);
  EXPECT_FALSE(std::filesystem::exists(landing));
  EXPECT_EQ(Git(f.repo, {"show", "vantry/r/landed:web.txt"}), "web");  // the landing branch stays
}

}  // namespace
}  // namespace e2e
