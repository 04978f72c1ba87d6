// Recovering from the ways an attempt ends, with real processes on both
// sides and a real git repository: a failed attempt retried on a new
// worktree, a blocked task handed to another worker, a run cancelled under a
// worker's feet, and the worktrees of a finished run removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ranges>
#include <thread>

#include "fixtures.h"
#include "harness.h"
#include "engine.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A repository with one commit, a database beside it, and the run "r": the
// code task "api" (worker "backend") and "docs" (worker "writer"), which
// waits for api.
struct Fixture : RepoFixture {
  // Worktrees lie below this as <run>/<task>/attempt-<n>, for example r/api/attempt-1. The forced
  // cleanup test builds its wrong paths from it.
  std::string root = repo + "/.vantry/worktrees";

  // Both tasks must exist before `dep add` can join them. Nothing is dispatched here, so each test
  // chooses what starts and in which order.
  Fixture() {
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "Ship the endpoint"});
    AddCodeTask("api", "Add the endpoint", "backend");
    MustVantry(db, {"task", "add", "--run", "r", "--task", "docs", "--title", "Document the endpoint", "--default-to",
                    "writer"});
    MustVantry(db, {"dep", "add", "--run", "r", "--task", "docs", "--depends-on", "api"});
  }
  void AddCodeTask(const std::string& task, const std::string& title, const std::string& worker) {
    // The writes_code entry is what marks the task as one that gets a worktree and branch when it
    // is dispatched with a repository.
    MustVantry(db, {"task", "add", "--run", "r", "--task", task, "--title", title, "--default-to", worker,
                    "--acceptance-json", R"({"writes_code":true})"});
  }
  void DispatchCode(const std::string& task) {
    MustVantry(db, {"dispatch", "--run", "r", "--task", task, "--repo-path", repo});
  }
  // A second code task "web" (worker "frontend"), then api and web dispatched
  // into their worktrees.
  void DispatchApiAndWeb() {
    // No dependency is added for web, so it is ready at the same time as api and both can be
    // dispatched without landing anything.
    AddCodeTask("web", "Call the endpoint", "frontend");
    DispatchCode("api");
    DispatchCode("web");
  }

  // The task message of the thread, as the worker reads it.
  nlohmann::json TaskMessage(const std::string& thread, const std::string& agent) {
    // Message 0 is the one that opened the thread; later ones, such as a control message on
    // cancelling, are found at the back. The check is non-fatal because an ASSERT can't be used in
    // a function that returns a value.
    auto r = Inbox(db, {"show", "--thread", thread, "--agent", agent, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.Json()["data"]["messages"][0];
  }
  // The worker commits a file in its worktree.
  void CommitIn(const std::string& worktree, const std::string& file) {
    CommitFile(worktree, file, file + "\n", "add " + file);
  }
  // Finishes the task's latest attempt as its worker would, then reconciles.
  void Finish(const std::string& task, const std::string& agent, const std::string& how) {
    // `how` is the inbox command itself, "done" or "fail". It claims first, so the thread must
    // still be unclaimed. The closing reconcile brings the result into the run, so callers can go
    // on with retry, land or cleanup. Inside this struct the name hides the free Finish that waits
    // for a process.
    std::string thread = ThreadOf(db, task);
    MustInbox(db, {"claim", "--thread", thread, "--agent", agent});
    MustInbox(db, {how, "--thread", thread, "--agent", agent, "--summary", how + " " + task});
    MustVantry(db, {"reconcile", "--run", "r"});
  }

  // The worktrees git knows, one path per line.
  std::string Worktrees() {
    std::string out;
    for (const auto& line : std::views::split(Git(repo, {"worktree", "list", "--porcelain"}), '\n')) {
      std::string text(line.begin(), line.end());
      // The porcelain form prints several lines per worktree; the path follows "worktree ", which
      // is 9 characters long.
      if (text.starts_with("worktree ")) out += text.substr(9) + "\n";
    }
    return out;
  }
  std::string Attempts() const { return AttemptStates(db); }
  // A digest to compare before and after a command that must change nothing: numbers of threads,
  // messages, events and open leases, then the states of tasks, threads and attempts. A change to
  // another column, such as a worktree path or a summary, doesn't show in it.
  std::string Footprint() {
    return QueryScalar(db,
                       "SELECT (SELECT count(*) FROM threads) || '/' || (SELECT count(*) FROM messages) || '/' ||"
                       " (SELECT count(*) FROM events) || '/' || (SELECT count(*) FROM leases WHERE released_at"
                       " IS NULL) || '|' || (SELECT group_concat(task_id || '=' || status) FROM tasks) || '|' ||"
                       " (SELECT group_concat(status) FROM threads)") +
           "|" + Attempts();
  }
};

// nlohmann's default object keeps its keys sorted, so the expected lists in the tests must be in
// alphabetical order.
std::vector<std::string> Keys(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(VantryRecovery, AFailedAttemptIsRetriedOnANewWorktreeAndItsDependentsFollow) {
  Fixture f;
  f.DispatchCode("api");
  // Taken after the dispatch and before the failure, so that `wait` skips the dispatch's events
  // and can't miss the failure.
  std::string cursor = MaxEvent(f.db);

  // The first worker commits something, then gives up.
  std::string first = FetchThread(f.db, "backend");
  MustInbox(f.db, {"claim", "--thread", first, "--agent", "backend"});
  // Committed on the first attempt's branch. Its absence from the second worktree later proves
  // that the retry doesn't build on the failed attempt.
  f.CommitIn(f.Worktree("api", 1), "half.txt");
  MustInbox(f.db, {"fail", "--thread", first, "--agent", "backend", "--summary", "Tests do not pass"});

  // No reconcile was run after the inbox `fail`, so `wait` has to turn the worker's report into
  // the task_failed event by itself.
  auto failed = Vantry(f.db, {"wait", "--run", "r", "--after-event", cursor, "--timeout-seconds", "20", "--json"});
  ASSERT_EQ(failed.exit_code, 0) << failed.err;
  EXPECT_EQ(failed.Json()["data"]["events"][0]["type"], "task_failed");
  EXPECT_EQ(failed.Json()["data"]["events"][0]["task_id"], "api");

  auto retried = Vantry(f.db, {"retry", "--run", "r", "--task", "api", "--body", "Run the tests before finishing."});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(retried.out, "retried task api as attempt 2\n");
  EXPECT_EQ(retried.err, "");

  // The next worker finds the new attempt on its own branch and worktree,
  // beside the first under the same root; the first is left as it was.
  std::string second = FetchThread(f.db, "backend");
  EXPECT_NE(second, first);
  auto task = f.TaskMessage(second, "backend");
  EXPECT_EQ(task["kind"], "task");
  // The --body given to `retry` becomes the body of the task message that the next worker reads.
  EXPECT_EQ(task["body"], "Run the tests before finishing.");
  EXPECT_EQ(task["payload_json"]["attempt_no"], 2);
  EXPECT_EQ(task["payload_json"]["worktree_path"], f.Worktree("api", 2));
  EXPECT_EQ(task["payload_json"]["branch_name"], "vantry/r/api/attempt-2");
  // From the run's landing branch, which its first code dispatch made.
  EXPECT_EQ(task["payload_json"]["base_ref"], "vantry/r/landed");
  // Asked of git in the worktree, so that the recorded branch name and the one really checked out
  // are both checked.
  EXPECT_EQ(Git(f.Worktree("api", 2), {"rev-parse", "--abbrev-ref", "HEAD"}), "vantry/r/api/attempt-2");
  EXPECT_FALSE(Exists(f.Worktree("api", 2) + "/half.txt"));
  EXPECT_TRUE(Exists(f.Worktree("api", 1) + "/half.txt"));
  // The dispatch made the landing branch but no worktree for it; in the cleanup test one appears
  // after `land`.
  EXPECT_EQ(f.Worktrees(), f.repo + "\n" + f.Worktree("api", 1) + "\n" + f.Worktree("api", 2) + "\n");

  MustInbox(f.db, {"claim", "--thread", second, "--agent", "backend"});
  f.CommitIn(f.Worktree("api", 2), "endpoint.txt");
  MustInbox(f.db, {"done", "--thread", second, "--agent", "backend", "--summary", "Endpoint added"});

  // The worker has already reported done, but nothing has reconciled since. The task_done event is
  // therefore written by `wait` and gets an id above this cursor.
  cursor = MaxEvent(f.db);
  auto done = Vantry(
      f.db, {"wait", "--run", "r", "--after-event", cursor, "--for", "task_done", "--timeout-seconds", "20", "--json"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.Json()["data"]["events"][0]["task_id"], "api");
  // Its dependent waits until the result has landed.
  EXPECT_EQ(Vantry(f.db, {"ready", "--run", "r"}).out, "no ready tasks\n");
  // Done isn't enough for docs to start: it becomes ready once api's branch has been landed, so
  // that it can build on that result.
  MustVantry(f.db, {"land", "--run", "r"});
  EXPECT_EQ(Vantry(f.db, {"ready", "--run", "r"}).out, "docs\tnormal\tDocument the endpoint\n");

  // Each entry reads task, attempt number, attempt state, workspace state. A failed attempt's
  // workspace is abandoned but stays on disk until a cleanup.
  EXPECT_EQ(f.Attempts(), "api1=failed/abandoned api2=done/completed");
  EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM threads WHERE thread_id = '" + first + "'"), "failed");
  EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1\nvantry/r/api/attempt-2");
  EXPECT_EQ(Git(f.repo, {"log", "--format=%s", "-1", "vantry/r/api/attempt-2"}), "add endpoint.txt");
  // The retry writes thread_created and task_dispatched for the new attempt first and task_retried
  // last. The test with failing inserts depends on that order.
  EXPECT_EQ(QueryScalar(f.db,
                        "SELECT group_concat(event_type, ' ') FROM (SELECT * FROM events WHERE task_id = 'api' "
                        "AND event_type IN ('task_failed', 'thread_created', 'task_dispatched', 'task_retried', "
                        "'task_done') ORDER BY event_id) AS s"),
            "thread_created task_dispatched task_failed thread_created task_dispatched task_retried task_done");
  auto payload = nlohmann::json::parse(QueryScalar(f.db,
                                                   "SELECT payload_json FROM events WHERE event_type = "
                                                   "'task_retried'"));
  // The whole object is compared, so an added field fails here just like a missing one. The two
  // thread ids link the new attempt to the old.
  EXPECT_EQ(payload,
            (nlohmann::json{
                {"attempt_no", 2}, {"previous_attempt_no", 1}, {"previous_thread_id", first}, {"thread_id", second}}));
}

TEST(VantryRecovery, ABlockedTaskReassignedElsewhereClosesTheOldWorkersThread) {
  Fixture f;
  f.DispatchCode("api");
  std::string old_thread = FetchThread(f.db, "backend");
  MustInbox(f.db, {"claim", "--thread", old_thread, "--agent", "backend"});
  MustInbox(f.db, {"update", "--thread", old_thread, "--agent", "backend", "--status", "blocked", "--summary",
                   "Which payment provider?"});
  // Reassign accepts a task that is blocked or failed, and the task becomes blocked when the
  // worker's report is reconciled.
  MustVantry(f.db, {"reconcile", "--run", "r"});
  EXPECT_EQ(Vantry(f.db, {"blocked", "--run", "r"}).out, "api\tWhich payment provider?\n");

  auto moved = Vantry(f.db, {"reassign", "--run", "r", "--task", "api", "--to", "payments", "--reason",
                             "Needs someone who knows the provider"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out, "reassigned task api to payments as attempt 2\n");

  // The old worker sees its thread closed, with the reason, and can no
  // longer report on it; its lease is gone.
  auto shown = Inbox(f.db, {"show", "--thread", old_thread, "--agent", "backend", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.Json()["data"]["thread"]["status"], "cancelled");
  // The notice to the old worker is appended to its own thread, so it is the last message there.
  auto control = shown.Json()["data"]["messages"].back();
  EXPECT_EQ(control["kind"], "control");
  EXPECT_EQ(control["from_agent"], "vantry");
  EXPECT_EQ(control["to_agent"], "backend");
  EXPECT_EQ(control["summary"], "Needs someone who knows the provider");
  EXPECT_EQ(control["body"], "Needs someone who knows the provider");
  // The thread is already cancelled, so a late report is refused with an error that names who
  // closed it and why. The worker can learn that the work has moved even if it never reads the
  // control message.
  auto refused = Inbox(f.db, {"update", "--thread", old_thread, "--agent", "backend", "--status", "in_progress",
                              "--summary", "Found it"});
  EXPECT_EQ(refused.exit_code, 30);
  EXPECT_EQ(refused.err, "invalid state: thread " + old_thread +
                            " is already terminal: it was cancelled by vantry (Needs someone who knows the provider)\n");
  // SQLite gives a true comparison as 1, which means here that the lease has a release time.
  EXPECT_EQ(QueryScalar(f.db, "SELECT released_at IS NOT NULL FROM leases WHERE thread_id = '" + old_thread + "'"),
            "1");
  // Code 10 stands for nothing to fetch: the new attempt went to "payments" and the closed thread
  // isn't offered to "backend" again.
  EXPECT_EQ(Inbox(f.db, {"fetch", "--agent", "backend"}).exit_code, 10);

  // The new worker gets the next attempt's worktree and finishes.
  std::string new_thread = FetchThread(f.db, "payments");
  auto task = f.TaskMessage(new_thread, "payments");
  // No --body was given to the reassign, so the reason serves as the body for the new worker.
  EXPECT_EQ(task["body"], "Needs someone who knows the provider");
  EXPECT_EQ(task["payload_json"]["worktree_path"], f.Worktree("api", 2));
  f.CommitIn(f.Worktree("api", 2), "provider.txt");
  // Finish looks up the latest attempt's thread, so this claims and closes the new one, not the
  // cancelled one.
  f.Finish("api", "payments", "done");
  EXPECT_EQ(f.Attempts(), "api1=cancelled/abandoned api2=done/completed");
  MustVantry(f.db, {"land", "--run", "r"});
  EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM tasks WHERE task_id = 'docs'"), "ready");

  // The events of one reassign share a single creation time, which the next query uses to pick out
  // exactly that group. The old thread is closed before the new one is opened, and the source
  // column tells inbox events from vantry's own.
  std::string reassigned_at = QueryScalar(f.db, "SELECT created_at FROM events WHERE event_type = 'task_reassigned'");
  EXPECT_EQ(QueryScalar(f.db,
                        "SELECT group_concat(event_type || ':' || source, ' ') FROM (SELECT * FROM events "
                        "WHERE created_at = '" +
                            reassigned_at + "' ORDER BY event_id) AS s"),
            "thread_cancelled:inbox thread_created:inbox task_dispatched:vantry task_reassigned:vantry");
  auto payload = nlohmann::json::parse(QueryScalar(f.db,
                                                   "SELECT payload_json FROM events WHERE event_type = "
                                                   "'task_reassigned'"));
  // A reassign records both agents besides the attempt numbers and threads, which the payload of a
  // retry doesn't.
  EXPECT_EQ(payload, (nlohmann::json{{"attempt_no", 2},
                                     {"from_agent", "backend"},
                                     {"previous_attempt_no", 1},
                                     {"previous_thread_id", old_thread},
                                     {"thread_id", new_thread},
                                     {"to_agent", "payments"}}));
}

TEST(VantryRecovery, CancellingARunReleasesTheLeaseAWorkerHolds) {
  Fixture f;
  // A task without a dependency or code, so it can be dispatched beside api. The run then has a
  // task with a worktree, one without, and docs, which was never dispatched.
  MustVantry(f.db,
             {"task", "add", "--run", "r", "--task", "notes", "--title", "Release notes", "--default-to", "writer"});
  f.DispatchCode("api");
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "notes"});
  std::string thread = FetchThread(f.db, "backend");
  // Just api is claimed; the thread for notes stays unclaimed, so the cancel meets a held thread
  // and a waiting one.
  MustInbox(f.db, {"claim", "--thread", thread, "--agent", "backend"});
  MustInbox(f.db,
            {"update", "--thread", thread, "--agent", "backend", "--status", "in_progress", "--summary", "Halfway"});

  auto cancelled = Vantry(f.db, {"cancel", "--run", "r", "--reason", "Priorities changed"});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.err;
  // All three tasks count, docs too, although it has no attempt. That is why the next check finds
  // two threads, not three.
  EXPECT_EQ(cancelled.out, "cancelled run r (3 tasks)\n");
  EXPECT_EQ(QueryScalar(f.db, "SELECT released_at IS NOT NULL FROM leases WHERE thread_id = '" + thread + "'"), "1");
  EXPECT_EQ(QueryScalar(f.db, "SELECT group_concat(status) FROM threads"), "cancelled,cancelled");
  EXPECT_EQ(f.Attempts(), "api1=cancelled/abandoned notes1=cancelled/abandoned");

  // Every further report of the worker is refused with the reason why.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"update", "--status", "in_progress", "--summary", "Still going"},
           {"update", "--status", "blocked", "--summary", "Should I stop?"},
           {"renew"},
           {"done", "--summary", "Finished anyway"},
       }) {
    // The loop's element is const, so the common flags are added to a copy. args[0] remains the
    // command name for the failure messages.
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--thread", thread, "--agent", "backend"});
    auto r = Inbox(f.db, full);
    EXPECT_EQ(r.exit_code, 30) << args[0];
    EXPECT_EQ(r.err, "invalid state: thread " + thread + " is already terminal: it was cancelled by vantry (Priorities changed)\n") << args[0];
  }
  // The JSON error carries the same sentence as the text form, without the closing newline.
  auto as_json = Inbox(f.db, {"update", "--thread", thread, "--agent", "backend", "--status", "in_progress",
                              "--summary", "x", "--json"});
  EXPECT_EQ(as_json.Json()["error"],
            (nlohmann::json{{"code", "invalid_state"},
                            {"message", "invalid state: thread " + thread +
                                                         " is already terminal: it was cancelled by vantry (Priorities changed)"}}));
  auto shown = Inbox(f.db, {"show", "--thread", thread, "--agent", "backend", "--json"});
  EXPECT_EQ(shown.Json()["data"]["messages"].back()["summary"], "Priorities changed");

  // The cancel writes six events in a row, ending with this one. If its id is 20, "> 20 - 6"
  // selects 15 to 20. Tasks go in order of id, thread before task; docs has no thread and so has
  // one event. The last entry ends in a bare colon, as a run event has an empty task id.
  std::string run_cancelled = QueryScalar(f.db, "SELECT event_id FROM events WHERE event_type = 'run_cancelled'");
  EXPECT_EQ(QueryScalar(f.db,
                        "SELECT group_concat(event_type || ':' || task_id, ' ') FROM (SELECT * FROM events "
                        "WHERE event_id > " +
                            run_cancelled + " - 6 ORDER BY event_id) AS s"),
            "thread_cancelled:api task_cancelled:api task_cancelled:docs thread_cancelled:notes "
            "task_cancelled:notes run_cancelled:");
  EXPECT_EQ(QueryScalar(f.db, "SELECT summary || ' ' || payload_json FROM events WHERE event_type = 'run_cancelled'"),
            R"(Priorities changed {"reason":"Priorities changed","task_id":""})");

  // The worktree stays until cleanup; a second cancel finds nothing to do.
  EXPECT_TRUE(Exists(f.Worktree("api", 1)));
  // Cancelling a cancelled run succeeds with an empty list, whereas cancelling a single task twice
  // is refused with code 30.
  auto again = Vantry(f.db, {"cancel", "--run", "r", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Keys(again.Json()["data"]), (std::vector<std::string>{"cancelled_tasks", "run"}));
  EXPECT_EQ(again.Json()["data"]["cancelled_tasks"], nlohmann::json::array());
  EXPECT_EQ(again.Json()["data"]["run"]["status"], "cancelled");
  auto cleaned = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed"});
  // One worktree for two dispatched tasks, since notes was dispatched without a repository.
  EXPECT_EQ(cleaned.out, "cleaned 1 worktrees\n");
  EXPECT_FALSE(Exists(f.Worktree("api", 1)));
}

TEST(VantryRecovery, CleanupOfAFinishedRunRemovesEveryWorktreeAndKeepsEveryBranch) {
  Fixture f;
  f.DispatchApiAndWeb();
  f.CommitIn(f.Worktree("api", 1), "api.txt");
  f.Finish("api", "backend", "done");
  // The failure gives web a second attempt, so the cleanup has two worktrees of one task to
  // remove, one abandoned and one completed.
  f.Finish("web", "frontend", "fail");
  MustVantry(f.db, {"retry", "--run", "r", "--task", "web"});
  f.Finish("web", "frontend", "done");
  MustVantry(f.db, {"land", "--run", "r", "--task", "api"});  // docs starts from the landed api
  // docs isn't marked as writing code, but is dispatched with a repository here and so has a
  // worktree to clean up as well. It must come after the landing of api, which makes docs ready.
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "docs", "--repo-path", f.repo, "--strict-worktree"});
  f.Finish("docs", "writer", "done");
  // 21 characters are "run r status done" (17), the newline and "api". The run counts as done
  // although web was never landed.
  EXPECT_EQ(Vantry(f.db, {"status", "--run", "r"}).out.substr(0, 21), "run r status done\napi");
  EXPECT_EQ(f.Attempts(), "api1=done/completed docs1=done/completed web1=failed/abandoned web2=done/completed");
  // Marks the end of the events so far, so that the queries below see just what the cleanup
  // writes.
  std::string cursor = MaxEvent(f.db);

  auto r = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto cleaned = r.Json()["data"]["cleaned"];
  EXPECT_EQ(Keys(r.Json()["data"]), std::vector<std::string>{"cleaned"});
  EXPECT_EQ(r.Json()["command"], "cleanup");
  ASSERT_EQ(cleaned.size(), 4u);
  std::string order;
  for (const auto& a : cleaned) {
    order += a["task_id"].get<std::string>() + a["attempt_no"].dump() + " ";
    EXPECT_EQ(a["workspace_status"], "cleaned");
    EXPECT_FALSE(Exists(a["worktree_path"].get<std::string>())) << a["worktree_path"];
  }
  // Sorted by task id and then by attempt number, not by the time of dispatch, in which docs came
  // last.
  EXPECT_EQ(order, "api1 docs1 web1 web2 ");

  // The landing worktree belongs to the run and not to an attempt, so the cleanup leaves it in
  // place.
  EXPECT_EQ(f.Worktrees(), f.repo + "\n" + f.repo + "/.vantry/worktrees/r/.landing\n");  // the run's landing
  EXPECT_EQ(f.Branches(),
            "vantry/r/api/attempt-1\nvantry/r/docs/attempt-1\nvantry/r/web/attempt-1\nvantry/r/web/attempt-2");
  // An empty status also means that the .vantry directory inside the repository doesn't show up as
  // untracked.
  EXPECT_EQ(Git(f.repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(f.Attempts(), "api1=done/cleaned docs1=done/cleaned web1=failed/cleaned web2=done/cleaned");
  // One event per removed worktree, in the order of the JSON list, each naming its path so that
  // the log tells what was deleted.
  EXPECT_EQ(QueryScalar(f.db,
                        "SELECT group_concat(summary || ' ' || payload_json, '\n') FROM (SELECT * FROM events "
                        "WHERE event_id > " +
                            cursor + " AND event_type = 'workspace_cleaned' ORDER BY event_id) AS s"),
            "cleaned workspace for r/api attempt 1 {\"attempt_no\":1,\"worktree_path\":\"" + f.Worktree("api", 1) +
                "\"}\n" + "cleaned workspace for r/docs attempt 1 {\"attempt_no\":1,\"worktree_path\":\"" +
                f.Worktree("docs", 1) + "\"}\n" + "cleaned workspace for r/web attempt 1 {\"attempt_no\":1," +
                "\"worktree_path\":\"" + f.Worktree("web", 1) + "\"}\n" + "cleaned workspace for r/web attempt 2 " +
                "{\"attempt_no\":2,\"worktree_path\":\"" + f.Worktree("web", 2) + "\"}");
  // Four in all, so the cleanup writes no event besides the four above.
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_id > " + cursor), "4");

  // Nothing is left to clean.
  auto none = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed"});
  EXPECT_EQ(none.exit_code, 10);
  EXPECT_EQ(none.err, "no cleanup candidates matched the requested filters\n");
  EXPECT_EQ(none.out, "");
}

// Without --force only finished workspaces are taken, one task at a time if
// asked; with it, a worktree still in use goes too, its uncommitted work kept
// in a ref first.
TEST(VantryRecovery, CleanupTakesUnfinishedWorktreesOnlyWhenForced) {
  Fixture f;
  f.DispatchApiAndWeb();
  // web is finished and api is left dispatched, which gives the filter one workspace of each kind.
  f.Finish("web", "frontend", "done");
  std::ofstream(f.Worktree("api", 1) + "/scratch.txt") << "not committed\n";

  // An unfinished workspace counts as no match (10), not as an error, even when its task is named.
  EXPECT_EQ(Vantry(f.db, {"cleanup", "--run", "r", "--task", "api"}).exit_code, 10);
  auto web = Vantry(f.db, {"cleanup", "--run", "r", "--task", "web", "--attempt", "1"});
  EXPECT_EQ(web.out, "cleaned 1 worktrees\n");
  EXPECT_TRUE(Exists(f.Worktree("api", 1) + "/scratch.txt"));

  auto forced = Vantry(f.db, {"cleanup", "--run", "r", "--task", "api", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out,
            "cleaned 1 worktrees\nsaved the uncommitted work of r/api attempt 1 in refs/vantry/saved/r/api/attempt-1"
            " (get it back: git checkout -b rescue refs/vantry/saved/r/api/attempt-1)\n");
  // The form ref:path reads the file out of the saved commit. scratch.txt was never added to the
  // index, so the rescue of uncommitted work includes untracked files. The file's final newline is
  // missing in what the Git helper returns.
  EXPECT_EQ(Git(f.repo, {"show", "refs/vantry/saved/r/api/attempt-1:scratch.txt"}), "not committed");
  EXPECT_FALSE(Exists(f.Worktree("api", 1)));
  // Forcing the cleanup changes the workspace state alone; the attempt itself remains dispatched.
  EXPECT_EQ(f.Attempts(), "api1=dispatched/cleaned web1=done/cleaned");
  // No landing worktree is listed, because nothing was landed in this run.
  EXPECT_EQ(f.Worktrees(), f.repo + "\n");
  EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1\nvantry/r/web/attempt-1");
}

// A worktree with changes does not stop the cleanup of the others: they are
// removed and marked, it is skipped and named, and once clean it goes too.
TEST(VantryRecovery, ACleanupSkipsAWorktreeWithChangesAndTakesTheRest) {
  Fixture f;
  f.DispatchApiAndWeb();
  f.Finish("api", "backend", "done");
  f.Finish("web", "frontend", "done");
  std::ofstream(f.Worktree("web", 1) + "/scratch.txt") << "not committed\n";

  auto skipped = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed"});
  // A skipped worktree isn't a failure of the command. A script that needs to know about it has to
  // read the output, not the exit code.
  EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
  EXPECT_EQ(skipped.out, "cleaned 1 worktrees\nskipped r/web attempt 1: " + f.Worktree("web", 1) +
                             " holds changes (first: scratch.txt); commit or remove them, or use --force to save them "
                             "in a ref and remove the worktree\n");
  EXPECT_FALSE(Exists(f.Worktree("api", 1)));
  EXPECT_TRUE(Exists(f.Worktree("web", 1) + "/scratch.txt"));
  // The skipped attempt stays "completed", and so it matches again in the second cleanup.
  EXPECT_EQ(f.Attempts(), "api1=done/cleaned web1=done/completed");

  // The untracked file was the sole change, so the worktree is clean once it is gone.
  fs::remove(f.Worktree("web", 1) + "/scratch.txt");
  auto again = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed"});
  EXPECT_EQ(again.out, "cleaned 1 worktrees\n");
  EXPECT_EQ(f.Attempts(), "api1=done/cleaned web1=done/cleaned");
}

// The reuse of a worktree root survives the removal of the previous worktree.
TEST(VantryRecovery, ARetryAfterCleanupStillGetsAWorktreeUnderTheSameRoot) {
  Fixture f;
  f.DispatchCode("api");
  f.Finish("api", "backend", "fail");
  // No --force is needed: a failed attempt's workspace is abandoned, which counts as finished.
  MustVantry(f.db, {"cleanup", "--run", "r", "--task", "api"});
  ASSERT_FALSE(Exists(f.Worktree("api", 1)));

  auto r = Vantry(f.db, {"retry", "--run", "r", "--task", "api", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto data = r.Json()["data"];
  EXPECT_EQ(r.Json()["command"], "retry");
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"attempt", "message", "previous_attempt", "task", "thread"}));
  EXPECT_EQ(data["attempt"]["worktree_path"], f.Worktree("api", 2));
  EXPECT_EQ(data["attempt"]["branch_name"], "vantry/r/api/attempt-2");
  // Nothing has been landed, so the new attempt starts at the same commit as the repository's
  // HEAD.
  EXPECT_EQ(data["attempt"]["base_commit"], Git(f.repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(data["previous_attempt"]["workspace_status"], "cleaned");
  EXPECT_EQ(data["previous_attempt"]["attempt_no"], 1);
  EXPECT_EQ(data["task"]["status"], "dispatched");
  EXPECT_EQ(data["thread"]["assigned_to"], "backend");
  EXPECT_EQ(data["message"]["thread_id"], data["thread"]["thread_id"]);
  // The cleaned state of attempt 1 is kept beside the new attempt. "created" means that a worktree
  // was provisioned for attempt 2.
  EXPECT_EQ(f.Attempts(), "api1=failed/cleaned api2=dispatched/created");
  EXPECT_EQ(f.Worktrees(), f.repo + "\n" + f.Worktree("api", 2) + "\n");
  EXPECT_EQ(Git(f.repo, {"status", "--porcelain"}), "");
}

// Under a root outside the repository nothing is left to find the repository
// by once the worktree is gone: the task still gets its next attempt, without
// a worktree, starting from the same base.
TEST(VantryRecovery, ARetryAfterCleanupUnderAnOutsideRootGoesWithoutAWorktree) {
  Fixture f;
  // The path is resolved through any symbolic links, so that it equals the one the programs record
  // for their worktrees.
  std::string outside = Canonical(f.dir.path()) + "/trees";
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo, "--workspace-root", outside,
                    "--base-ref", "HEAD"});
  ASSERT_TRUE(Exists(outside + "/r/api/attempt-1/README"));
  // Unlike the default root, this one lies outside the repository, so after the cleanup neither
  // the old directory nor its parents lead back to it.
  f.Finish("api", "backend", "fail");
  MustVantry(f.db, {"cleanup", "--run", "r", "--task", "api"});

  auto r = Vantry(f.db, {"retry", "--run", "r", "--task", "api", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto attempt = r.Json()["data"]["attempt"];
  EXPECT_EQ(attempt["base_ref"], "HEAD");
  // The two fields are left out entirely, not set to null, so a reader has to test whether they
  // are there.
  EXPECT_FALSE(attempt.contains("worktree_path"));
  EXPECT_FALSE(attempt.contains("branch_name"));
  EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1");
  // The dash stands for an attempt without a workspace. It is dispatched all the same, so the
  // worker does get its task.
  EXPECT_EQ(f.Attempts(), "api1=failed/cleaned api2=dispatched/-");
}

// Provisioning succeeded, then the transaction fails: the new worktree and
// its branch are removed again and every row is as it was. Once the obstacle
// is gone the same attempt number provisions cleanly.
TEST(VantryRecovery, ARetryOrReassignThatDoesNotCommitLeavesNoWorktreeOrBranch) {
  struct Case {
    std::string command, task_state, event;
  } cases[] = {
      {"retry", "fail", "task_retried"},
      {"reassign", "blocked", "task_reassigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A new repository and database for each command, as both cases provision attempt 2 of the
    // same task.
    Fixture f;
    f.DispatchCode("api");
    std::string thread = FetchThread(f.db, "backend");
    MustInbox(f.db, {"claim", "--thread", thread, "--agent", "backend"});
    if (c.task_state == "fail") {
      MustInbox(f.db, {"fail", "--thread", thread, "--agent", "backend", "--summary", "no luck"});
    } else {
      MustInbox(f.db, {"update", "--thread", thread, "--agent", "backend", "--status", "blocked", "--summary", "?"});
    }
    MustVantry(f.db, {"reconcile", "--run", "r"});
    // Makes the insert of the command's own event fail. That is the last event of a retry or
    // reassign, so by then the worktree exists and the new thread and dispatch events are already
    // in the open transaction, which gives the undo the most to take back.
    FailInserts(f.db, "events", "NEW.event_type = '" + c.event + "'");
    std::string before = f.Footprint();
    std::vector<std::string> args{c.command, "--run", "r", "--task", "api", "--to", "backend-2"};

    auto r = Vantry(f.db, args);
    // 50 is the code for a database failure, apart from 30 for refused input or state.
    EXPECT_EQ(r.exit_code, 50);
    EXPECT_EQ(r.err, "insert event: boom\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(f.Worktree("api", 2)));
    // The branch has to go along with the directory: `git worktree add -b` refuses a branch name
    // that already exists, and the next try uses the same one.
    EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1");
    EXPECT_EQ(f.Worktrees(), f.repo + "\n" + f.Worktree("api", 1) + "\n");
    // The snapshot was taken after the failure was armed, so everything the command might have
    // left behind counts as a difference.
    EXPECT_EQ(f.Footprint(), before);

    StopFailingInserts(f.db, "events");
    // The same arguments again. They get attempt 2, not 3, so the failed try didn't use up the
    // number.
    auto again = Vantry(f.db, args);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1\nvantry/r/api/attempt-2");
  }
}

// A leader killed after git added the next attempt's worktree, before the
// attempt was recorded, leaves the worktree and its branch behind. Every
// command that makes an attempt finds them unrecorded and provisions the
// attempt afresh, instead of refusing a path that is in the way.
TEST(VantryRecovery, EveryNewAttemptClearsTheWorktreeThatAKilledLeaderLeftUnrecorded) {
  struct Case {
    std::string command, before;  // before: how the first attempt ends ("" leaves it pending)
    int attempt;
  } cases[] = {
      {"dispatch", "none", 1},
      {"retry", "fail", 2},
      {"reassign", "fail", 2},
      {"rescue", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Fixture f;
    // For `dispatch` the task has no attempt yet, so the leftover lies where attempt 1 will go;
    // for the others it lies where attempt 2 will go.
    if (c.before != "none") f.DispatchCode("api");
    // For `rescue` nothing is reported: the first attempt stays dispatched and unclaimed, which is
    // the state a rescue takes up.
    if (c.before == "fail") f.Finish("api", "backend", "fail");
    // What the killed leader left: a complete worktree on the attempt's branch.
    Git(f.repo, {"worktree", "add", "-q", "-b", "vantry/r/api/attempt-" + std::to_string(c.attempt),
                 f.Worktree("api", c.attempt)});

    std::vector<std::string> args{c.command, "--run", "r"};
    // Rescue picks its tasks by age, not by name. With "0s" the attempt dispatched a moment ago is
    // old enough, so the test needn't wait.
    if (c.command == "rescue") {
      args.insert(args.end(), {"--older-than", "0s"});
    } else {
      args.insert(args.end(), {"--task", "api"});
    }
    if (c.command == "dispatch") args.insert(args.end(), {"--repo-path", f.repo});
    if (c.command == "reassign") args.insert(args.end(), {"--to", "backend-2"});
    auto r = Vantry(f.db, args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The path must now be recorded with status created. That is the difference from the leftover,
    // which lay in the same place without a row.
    EXPECT_EQ(QueryScalar(f.db,
                          "SELECT worktree_path || ' ' || workspace_status FROM task_attempts WHERE"
                          " attempt_no = " +
                              std::to_string(c.attempt)),
              f.Worktree("api", c.attempt) + " created");
    EXPECT_TRUE(Exists(f.Worktree("api", c.attempt) + "/README"));
    // The branch name is the one the leftover held, so clearing must have freed the branch as well
    // as the directory.
    EXPECT_EQ(Git(f.Worktree("api", c.attempt), {"rev-parse", "--abbrev-ref", "HEAD"}),
              "vantry/r/api/attempt-" + std::to_string(c.attempt));
  }

  // The worktree of a recorded attempt is never taken for a leftover.
  Fixture f;
  f.DispatchCode("api");
  // Resets the task so that it looks never dispatched, while the row of attempt 1 stays. The next
  // dispatch picks number 1 again and runs into a path that does have a record, so it has to
  // refuse instead of clearing it.
  ShellSql(f.db, "UPDATE tasks SET status = 'ready', latest_attempt_no = 0 WHERE task_id = 'api'");
  auto refused = Vantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  EXPECT_EQ(refused.exit_code, 30);
  EXPECT_EQ(refused.err, "invalid state: worktree path " + f.Worktree("api", 1) +
                             " already belongs to r/api attempt 1; it is left as it is\n");
  // README is still there, so the refusal came before anything was removed.
  EXPECT_TRUE(Exists(f.Worktree("api", 1) + "/README"));
}

// A rescue and a dispatch into the same repository at the same moment: the
// dispatch holds the repository while git prepares its worktree, and the
// rescue must not hold the database meanwhile waiting for it, or the
// dispatch times out on the database with its worktree ready.
TEST(VantryRecovery, ARescueAndADispatchIntoOneRepositoryBothGoThrough) {
  Fixture f;
  f.AddCodeTask("web", "Call the endpoint", "frontend");
  // Dispatched before the slow hook is installed, so that this step doesn't take the extra time.
  f.DispatchCode("api");
  // Every checkout of a worktree takes a while.
  std::ofstream(f.repo + "/.git/hooks/post-checkout") << "#!/bin/sh\nsleep 1.5\n";
  // Git runs a hook only if the file is executable.
  fs::permissions(f.repo + "/.git/hooks/post-checkout", fs::perms::owner_all);

  auto dispatch = Start(kVantry, {"--db", f.db, "dispatch", "--run", "r", "--task", "web", "--repo-path", f.repo});
  // Puts the start of the rescue at about 0.5 s, inside the 1.5 s that the hook holds up the
  // dispatch. Without the overlap the test would pass without trying the case it is for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto rescue = Start(kVantry, {"--db", f.db, "rescue", "--run", "r", "--task", "api", "--older-than", "0s"});
  auto dispatched = Finish(dispatch);
  auto rescued = Finish(rescue);
  EXPECT_EQ(dispatched.exit_code, 0) << dispatched.err;
  EXPECT_EQ(rescued.exit_code, 0) << rescued.err;
  // The rescue closed attempt 1 of api and provisioned attempt 2, and web got its worktree too, so
  // neither command lost its work to the other.
  EXPECT_EQ(f.Attempts(), "api1=cancelled/abandoned api2=dispatched/created web1=dispatched/created");
}

// Leaders that clean up the same run at the same moment each remove what is
// still there and take the rest as done; none fails on a worktree that
// another one is removing under it.
TEST(VantryRecovery, ConcurrentCleanupsOfOneRunAllSucceed) {
  Fixture f;
  // api already exists from the fixture, so the loop adds just the five others: six tasks in all.
  std::vector<std::string> tasks{"api"};
  for (int i = 1; i <= 5; ++i) {
    tasks.push_back("svc" + std::to_string(i));
    f.AddCodeTask(tasks.back(), "Service " + std::to_string(i), "backend");
  }
  for (const auto& task : tasks) {
    f.DispatchCode(task);
    std::ofstream(f.Worktree(task, 1) + "/big.txt") << std::string(1 << 20, 'x') << "\n";
    Git(f.Worktree(task, 1), {"add", "big.txt"});
    // The file of 1 << 20 = 1048576 characters and a newline is committed, not just written. An
    // uncommitted one would make a cleanup without --force skip the worktree.
    Git(f.Worktree(task, 1), {"commit", "-qm", "big"});
    f.Finish(task, "backend", "done");
  }
  // All four are started before any is waited for, which is what lets them overlap.
  std::vector<Background> cleanups;
  for (int i = 0; i < 4; ++i)
    cleanups.push_back(Start(kVantry, {"--db", f.db, "cleanup", "--run", "r", "--all-completed"}));
  for (const auto& c : cleanups) {
    auto r = Finish(c);
    // 10 is a valid result: a cleanup that comes after the others have marked everything finds no
    // candidate left.
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 10) << r.exit_code << ": " << r.out << r.err;
  }
  EXPECT_EQ(f.Worktrees(), f.repo + "\n");
  // The losers of the race must not leave a row behind either, for instance a worktree removed by
  // one process and marked by none.
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM task_attempts WHERE workspace_status <> 'cleaned'"), "0");
  // One event per attempt, whichever cleanup marked it.
  EXPECT_EQ(QueryScalar(f.db,
                        "SELECT count(*) || ' ' || count(DISTINCT task_id) FROM events WHERE event_type = "
                        "'workspace_cleaned'"),
            std::to_string(tasks.size()) + " " + std::to_string(tasks.size()));
}

// A forced cleanup deletes only a directory that is the attempt's own in the
// attempt layout. Any other recorded path is refused before anything is
// removed or marked, even the valid candidates listed before it.
TEST(VantryRecovery, ForcedCleanupRefusesAPathThatIsNotTheAttemptsDirectory) {
  Fixture f;
  f.DispatchApiAndWeb();
  std::string elsewhere = Canonical(f.dir.path()) + "/elsewhere";
  WriteFile(elsewhere + "/keep.txt", "keep\n");
  // Has the right layout and lies under the right root, but belongs to docs, so the path's shape
  // alone isn't enough to accept it for web.
  WriteFile(f.root + "/r/docs/attempt-1/keep.txt", "keep\n");
  // Kept because the loop overwrites the recorded path, and the end of the test needs to put it
  // back.
  const std::string real_web = f.Worktree("web", 1);

  // Six wrong paths for web's attempt 1: a directory elsewhere, the repository itself, another
  // task's directory, another attempt's number, the parent of the attempt directory, and a
  // relative path that otherwise ends correctly.
  for (const std::string& path : {elsewhere, f.repo, f.root + "/r/docs/attempt-1", f.root + "/r/web/attempt-2",
                                  f.root + "/r/web", std::string("repo/.vantry/worktrees/r/web/attempt-1")}) {
    SCOPED_TRACE(path);
    // Set in the row directly, so that the cleanup reads it as the recorded path of the attempt.
    ShellSql(f.db, "UPDATE task_attempts SET worktree_path = '" + path + "' WHERE task_id = 'web'");
    std::string before = f.Footprint();
    auto r = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed", "--force"});
    EXPECT_EQ(r.exit_code, 30);
    EXPECT_EQ(r.err, "worktree path " + path +
                         " of r/web attempt 1 is not an attempt worktree directory; remove it by hand\n");
    EXPECT_EQ(f.Footprint(), before);
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'workspace_cleaned'"), "0");
    // api's path is valid and it is listed before web. That it survives shows all candidates are
    // checked before the first is removed.
    EXPECT_TRUE(Exists(f.Worktree("api", 1) + "/README"));
    EXPECT_TRUE(Exists(real_web + "/README"));
    EXPECT_EQ(ReadWholeFile(elsewhere + "/keep.txt"), "keep\n");
    EXPECT_EQ(ReadWholeFile(f.root + "/r/docs/attempt-1/keep.txt"), "keep\n");
    EXPECT_EQ(ReadWholeFile(f.repo + "/README"), "hello\n");
  }
  // The row still holds the last path of the loop, the relative one.
  auto json = Vantry(f.db, {"cleanup", "--run", "r", "--task", "web", "--force", "--json"});
  EXPECT_EQ(json.Json()["error"]["code"], "invalid_input");

  // With its own path restored the same command goes through, so it was the path that caused the
  // refusals. --force is needed since neither attempt has finished.
  ShellSql(f.db, "UPDATE task_attempts SET worktree_path = '" + real_web + "' WHERE task_id = 'web'");
  auto r = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed", "--force"});
  EXPECT_EQ(r.out, "cleaned 2 worktrees\n");
  EXPECT_EQ(f.Worktrees(), f.repo + "\n");
}

// Forced deletion removes links inside a worktree as links: whatever they
// point to outside stays, whether git removes the worktree or, git having
// lost track of it, the directory is deleted.
TEST(VantryRecovery, ForcedCleanupDoesNotFollowSymbolicLinksOutOfTheWorktree) {
  Fixture f;
  f.DispatchApiAndWeb();
  std::string outside = Canonical(f.dir.path()) + "/precious";
  WriteFile(outside + "/keep.txt", "keep\n");
  for (const std::string task : {"api", "web"}) {
    // symlink returns 0 on success. Fatal, because without the links the test would pass without
    // showing anything.
    ASSERT_EQ(symlink(outside.c_str(), (f.Worktree(task, 1) + "/linked-dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (f.Worktree(task, 1) + "/linked-file").c_str()), 0);
  }
  // In a linked worktree .git is a small file that points to the repository. Without it web takes
  // the way of plain directory deletion, while api is still removed by git.
  fs::remove(f.Worktree("web", 1) + "/.git");  // git no longer knows this one

  auto r = Vantry(f.db, {"cleanup", "--run", "r", "--all-completed", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The links are kept as links in the saved work.
  EXPECT_EQ(r.out,
            "cleaned 2 worktrees\n"
            "saved the uncommitted work of r/api attempt 1 in refs/vantry/saved/r/api/attempt-1 (get it back: git "
            "checkout -b rescue refs/vantry/saved/r/api/attempt-1)\n"
            "saved the uncommitted work of r/web attempt 1 in refs/vantry/saved/r/web/attempt-1 (get it back: git "
            "checkout -b rescue refs/vantry/saved/r/web/attempt-1)\n");
  // Git stores a symbolic link as a blob holding the target's path. Getting the path back, and not
  // "keep", shows that the link wasn't followed when the work was saved.
  EXPECT_EQ(Git(f.repo, {"cat-file", "-p", "refs/vantry/saved/r/web/attempt-1:linked-file"}), outside + "/keep.txt");
  EXPECT_FALSE(Exists(f.Worktree("api", 1)));
  EXPECT_FALSE(Exists(f.Worktree("web", 1)));
  EXPECT_EQ(ReadWholeFile(outside + "/keep.txt"), "keep\n");
  EXPECT_EQ(f.Branches(), "vantry/r/api/attempt-1\nvantry/r/web/attempt-1");
  EXPECT_EQ(f.Attempts(), "api1=dispatched/cleaned web1=dispatched/cleaned");
}

// Every refusal: its exit code and message as text on the error stream, and
// the same as the JSON error envelope; none of them writes anything.
TEST(VantryRecovery, RefusalsNameTheProblemAndWriteNothing) {
  Fixture f;
  // One task for each state that the cases need: finished, failed after an attempt, failed without
  // one, and cancelled. api supplies the dispatched one.
  for (const std::string task : {"done", "failed", "never", "gone"}) {
    MustVantry(f.db, {"task", "add", "--run", "r", "--task", task, "--title", task, "--default-to", "w"});
  }
  f.DispatchCode("api");
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "done"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "failed"});
  f.Finish("done", "w", "done");
  f.Finish("failed", "w", "fail");
  MustVantry(f.db, {"cancel", "--run", "r", "--task", "gone"});
  // Sets "failed" by hand to get a failed task without an attempt, so that the cases reach the
  // check for a previous attempt.
  ShellSql(f.db, "UPDATE tasks SET status = 'failed' WHERE task_id = 'never'");
  // Taken after the whole set-up, and compared once after every case has run in both forms.
  std::string before = f.Footprint();

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // `code` appears in the JSON form alone. The exit code is coarser: 30 covers both
    // invalid_state and invalid_input, 40 is not_found and 10 is no_matching_work.
    std::string code, message;
  } cases[] = {
      {{"retry", "--run", "r", "--task", "api"}, 30, "invalid_state", "invalid state: task api is not failed"},
      {{"retry", "--run", "r", "--task", "done"}, 30, "invalid_state", "invalid state: task done is not failed"},
      {{"retry", "--run", "r", "--task", "never"},
       30,
       "invalid_state",
       "invalid state: task never has no attempt to retry"},
      {{"retry", "--run", "r", "--task", "nope"}, 40, "not_found", "task not found: r/nope"},
      {{"retry", "--run", "nope", "--task", "api"}, 40, "not_found", "task not found: nope/api"},
      {{"retry", "--run", "r", "--task", "failed", "--body", "x", "--body-file", "y"},
       30,
       "invalid_input",
       "body and body-file are mutually exclusive"},
      {{"retry", "--run", "r", "--task", "failed", "--body-file", f.dir / "missing"},
       30,
       "invalid_input",
       "failed to read body-file"},
      {{"retry", "--run", "r"}, 30, "invalid_input", "required flag(s) \"task\" not set"},
      {{"reassign", "--run", "r", "--task", "api", "--to", "w2"},
       30,
       "invalid_state",
       "invalid state: task api is not blocked or failed"},
      {{"reassign", "--run", "r", "--task", "done", "--to", "w2"},
       30,
       "invalid_state",
       "invalid state: task done is not blocked or failed"},
      {{"reassign", "--run", "r", "--task", "never", "--to", "w2"},
       30,
       "invalid_state",
       "invalid state: task never has no attempt to reassign"},
      {{"reassign", "--run", "r", "--task", "failed", "--to", "  "},
       30,
       "invalid_input",
       "invalid input: destination agent is required"},
      {{"reassign", "--run", "r", "--task", "failed"}, 30, "invalid_input", "required flag(s) \"to\" not set"},
      {{"cancel", "--run", "r", "--task", "gone"},
       30,
       "invalid_state",
       "invalid state: task gone is already cancelled"},
      {{"cancel", "--run", "r", "--task", "nope"}, 40, "not_found", "task not found: r/nope"},
      {{"cancel", "--run", "nope"}, 40, "not_found", "run not found: nope"},
      {{"cancel", "--run", " "}, 30, "invalid_input", "invalid input: run id is required"},
      {{"cleanup", "--run", "r"}, 30, "invalid_input", "invalid input: specify --task, --attempt, or --all-completed"},
      {{"cleanup", "--run", "r", "--attempt", "1"},
       30,
       "invalid_input",
       "invalid input: task id is required when attempt is specified"},
      {{"cleanup", "--run", "nope", "--all-completed"}, 40, "not_found", "run not found: nope"},
      {{"cleanup", "--run", "r", "--all-completed"},
       10,
       "no_matching_work",
       "no cleanup candidates matched the requested filters"},
      {{"cleanup", "--run", "r", "--task", "done", "--force"},
       10,
       "no_matching_work",
       "no cleanup candidates matched the requested filters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    auto text = Vantry(f.db, c.args);
    EXPECT_EQ(text.exit_code, c.exit_code);
    // Compared in full, so usage text or a second line on the error stream would fail the case.
    EXPECT_EQ(text.err, c.message + "\n");
    EXPECT_EQ(text.out, "");
    // A copy, since the case is const; the same refusal then runs again with --json at the end.
    std::vector<std::string> with_json = c.args;
    with_json.push_back("--json");
    auto json = Vantry(f.db, with_json);
    EXPECT_EQ(json.exit_code, c.exit_code);
    EXPECT_EQ(json.err, "");
    // The whole envelope is compared: an error has "ok" and "error" and, unlike a successful
    // answer, no "command" field.
    EXPECT_EQ(json.Json(), (nlohmann::json{{"ok", false}, {"error", {{"code", c.code}, {"message", c.message}}}}));
  }
  // One comparison suffices: a write by any case would still show here at the end.
  EXPECT_EQ(f.Footprint(), before);
}

// Retry without --to goes to the task's default worker; a task without one
// needs --to, and gets nothing until then.
TEST(VantryRecovery, RetryNeedsAWorker) {
  Fixture f;
  // Added without --default-to, so the dispatch below has to name a worker itself.
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "orphan", "--title", "Orphan"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "orphan", "--to", "w1"});
  f.Finish("orphan", "w1", "fail");
  std::string before = f.Footprint();
  // The worker of the failed attempt isn't used as a fallback: w1 is known from attempt 1, yet the
  // retry is refused.
  auto refused = Vantry(f.db, {"retry", "--run", "r", "--task", "orphan"});
  EXPECT_EQ(refused.exit_code, 30);
  EXPECT_EQ(refused.err, "invalid input: dispatch target agent is required\n");
  EXPECT_EQ(f.Footprint(), before);

  auto retried = Vantry(f.db, {"retry", "--run", "r", "--task", "orphan", "--to", "w2", "--json"});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  // --to applies to the new attempt; the previous one keeps the worker it had.
  EXPECT_EQ(retried.Json()["data"]["attempt"]["assigned_to"], "w2");
  EXPECT_EQ(retried.Json()["data"]["previous_attempt"]["assigned_to"], "w1");
  // What w2 fetches is the thread that the retry reported, so the work really reached the new
  // worker's inbox.
  EXPECT_EQ(FetchThread(f.db, "w2"), retried.Json()["data"]["thread"]["thread_id"].get<std::string>());
}

}  // namespace
}  // namespace e2e
