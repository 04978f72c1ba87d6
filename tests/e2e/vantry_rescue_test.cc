// Work that would otherwise stall for good, with real processes: a worker
// killed after claiming is found by `vantry stalled` once its lease runs out
// and handed on by `vantry rescue`; a worker that waits for an answer with
// `--keep-lease` keeps its claim however late the answer comes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "engine.h"
#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Polls `check` every 100 ms for up to 20 s.
template <class Check>
bool Eventually(Check check) {
  // The steady clock keeps the deadline right even if the system time is changed meanwhile. The
  // limit is tested only between calls, so a slow check can run past 20 s, and a condition that
  // turns true during the last sleep still counts as a timeout.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Task b depends on a, so the run can end as done only if the rescued attempt 2 counts as a's
// completion and unlocks b. The lease of 3 s is short enough to expire well inside the 20 s that
// Eventually allows.
TEST(VantryRescue, AWorkerKilledAfterClaimingIsRescuedAndTheRunEnds) {
  RunFixture f;
  const std::string& db = f.db;
  MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "A", "--default-to", "w1"});
  MustVantry(db,
             {"task", "add", "--run", "r", "--task", "b", "--title", "B", "--default-to", "w2", "--depends-on", "a"});
  MustVantry(db, {"dispatch", "--run", "r", "--task", "a"});
  const std::string first = ThreadOf(db, "a");

  // The worker claims with a short lease, starts, and is killed mid-work.
  auto worker = Start("sh", {"-c",
                             "\"$0\" --db \"$1\" --agent w1 claim --thread \"$2\" --lease-seconds 3 >/dev/null && "
                             "\"$0\" --db \"$1\" --agent w1 update --thread \"$2\" --status in_progress "
                             "--summary working >/dev/null && exec sleep 60",
                             kInbox, DbLocation(db), first});
  // kill() treats 0 and -1 as a whole group of processes, so a failed start has to end the test
  // before the pid is used.
  ASSERT_GT(worker.pid, 0);
  // Killing earlier could hit the worker before its claim or its update was written, leaving no
  // lease to expire. Once in_progress is visible, both commands have taken effect. The `exec` lets
  // sleep take over the shell's pid, so no child outlives the kill.
  ASSERT_TRUE(Eventually([&] {
    return QueryScalar(db, "SELECT status FROM threads WHERE thread_id = '" + first + "'") == "in_progress";
  }));
  ASSERT_EQ(kill(worker.pid, SIGKILL), 0);
  // A death by signal is reported the way a shell does it: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(Finish(worker).exit_code, 128 + SIGKILL);
  MustVantry(db, {"reconcile", "--run", "r"});

  // The leader sees the task stalled once the lease has run out.
  RunResult stalled;
  // The command fails for as long as the lease still runs, which makes its exit code the condition
  // to poll. Capturing by reference keeps the last result for the failure message and for the
  // output check below.
  ASSERT_TRUE(Eventually([&] {
    stalled = Vantry(db, {"stalled", "--run", "r"});
    return stalled.exit_code == 0;
  })) << stalled.err;
  // No WHERE is needed because only one claim has been made so far. The value is read before the
  // rescue, since the messages of stalled, rescue and the late worker must all quote this same
  // time.
  const std::string expired = QueryScalar(db, "SELECT expires_at FROM leases");
  EXPECT_EQ(stalled.out, "a\tw1\tlease expired at " + expired + "\n");

  // Taken before the rescue, this cursor serves twice: the wait below looks only at newer events,
  // and the last check lists the events that the rescue itself wrote.
  const std::string cursor = MaxEvent(db);
  auto rescued = Vantry(db, {"rescue", "--run", "r", "--to", "w2"});
  ASSERT_EQ(rescued.exit_code, 0) << rescued.err;
  EXPECT_EQ(rescued.out, "rescued task a to w2 as attempt 2 (lease expired at " + expired + ")\n");

  // Had the worker survived, it would be told that its task moved on.
  auto late = Inbox(db, {"--agent", "w1", "done", "--thread", first, "--summary", "late"});
  // The late worker's agent and thread are both right, yet the rescue has closed the thread, so
  // its result cannot overwrite attempt 2.
  EXPECT_EQ(late.exit_code, 30);
  EXPECT_EQ(late.err, "invalid state: thread " + first +
                          " is already terminal: its task was rescued by vantry (lease expired at " + expired +
                          ") and continues as attempt 2\n");

  // The second worker finishes; b becomes ready and the run ends done.
  const std::string second = ThreadOf(db, "a", 2);
  MustInbox(db, {"--agent", "w2", "claim", "--thread", second});
  MustInbox(db, {"--agent", "w2", "done", "--thread", second, "--summary", "finished"});
  // No reconcile is called between w2's done and this wait, so b has to become ready without one.
  // Starting at the cursor also finds the event if it was written before the wait began.
  auto ready =
      Vantry(db, {"wait", "--run", "r", "--after-event", cursor, "--for", "task_ready", "--timeout-seconds", "20"});
  ASSERT_EQ(ready.exit_code, 0) << ready.err;
  EXPECT_NE(ready.out.find("\ttask_ready\tb\tB\n"), std::string::npos) << ready.out;
  MustVantry(db, {"dispatch", "--run", "r", "--task", "b"});
  const std::string third = ThreadOf(db, "b");
  MustInbox(db, {"--agent", "w2", "claim", "--thread", third});
  MustInbox(db, {"--agent", "w2", "done", "--thread", third, "--summary", "finished"});
  MustVantry(db, {"reconcile", "--run", "r"});
  EXPECT_EQ(Vantry(db, {"status", "--run", "r"}).out, "run r status done\na\tdone\tA\nb\tdone\tB\n");
  // The rescue adds a row instead of reusing the old one: attempt 1 stays with w1 as cancelled.
  // The inner ORDER BY fixes the order in which the rows are joined.
  EXPECT_EQ(QueryScalar(db,
                        "SELECT group_concat(task_id || attempt_no || ':' || assigned_to || ':' || status, ' ') "
                        "FROM (SELECT * FROM task_attempts ORDER BY task_id, attempt_no) AS s"),
            "a1:w1:cancelled a2:w2:done b1:w2:done");
  // LIMIT sits in the subquery because the aggregate yields a single row, which a limit outside
  // would not shorten. Four rows cover the rescue and cut off what w2's claim and done add later.
  EXPECT_EQ(QueryScalar(db,
                        "SELECT group_concat(event_type, ' ') FROM (SELECT event_type FROM events WHERE "
                        "task_id = 'a' AND event_id > " +
                            cursor + " ORDER BY event_id LIMIT 4) AS s"),
            "thread_cancelled thread_created task_dispatched task_rescued");
}

TEST(VantryRescue, ABlockedWorkerKeepsItsLeaseUntilALateAnswerAndFinishes) {
  DispatchedFixture f("w1");
  const std::string &db = f.db, &thread = f.thread;
  MustInbox(db, {"--agent", "w1", "claim", "--thread", thread, "--lease-seconds", "3"});
  MustInbox(db, {"--agent", "w1", "update", "--thread", thread, "--status", "blocked", "--summary", "Which port?"});
  // The cursor is read after the blocked update and before the waiter starts, so the worker's own
  // events are skipped and an answer cannot slip in unseen, however soon it comes.
  auto waiter =
      Start(kInbox, {"--db", db, "--agent", "w1", "wait-reply", "--thread", thread, "--after-event", MaxEvent(db),
                     "--keep-lease", "--lease-seconds", "3", "--timeout-seconds", "60", "--json"});

  // Well past the first lease, nobody counts the worker as gone.
  std::this_thread::sleep_for(4500ms);
  // The sleep alone outlasts the claim's lease by 1.5 s, so without renewal the task would be
  // listed here and the exit code would be 0.
  auto stalled = Vantry(db, {"stalled", "--run", "r"});
  EXPECT_EQ(stalled.exit_code, 10) << stalled.out;
  EXPECT_EQ(stalled.err, "no stalled tasks\n");
  MustVantry(db, {"reconcile", "--run", "r"});
  MustVantry(db, {"answer", "--run", "r", "--task", "a", "--body", "Use 443"});

  auto reply = Finish(waiter);
  ASSERT_EQ(reply.exit_code, 0) << reply.err;
  auto data = reply.Json()["data"];
  EXPECT_EQ(data["message"]["kind"], "answer");
  EXPECT_EQ(data["message"]["body"], "Use 443");
  EXPECT_EQ(data["lease_expires_at"], QueryScalar(db, "SELECT expires_at FROM leases"));
  // A single renewal could stretch a 3 s lease past the 4.5 s sleep; two or more show that the
  // waiter goes on renewing.
  EXPECT_GE(std::stoi(QueryScalar(db, "SELECT count(*) FROM events WHERE event_type = 'thread_renewed'")), 2);

  // The worker carries on without claiming again, which works only if it still holds its lease.
  MustInbox(db, {"--agent", "w1", "update", "--thread", thread, "--status", "in_progress", "--summary", "On it"});
  MustInbox(db, {"--agent", "w1", "done", "--thread", thread, "--summary", "Port set"});
  MustVantry(db, {"reconcile", "--run", "r"});
  EXPECT_EQ(Vantry(db, {"status", "--run", "r"}).out, "run r status done\na\tdone\tA\n");
}

// The command-line surface: outputs, exit codes and refusals.
TEST(VantryRescue, StalledRescueAndKeepLeaseOnTheCommandLine) {
  DispatchedFixture f("w1");
  const std::string &db = f.db, &thread = f.thread;

  // Just dispatched: not stalled under the default limit of ten minutes.
  auto none = Vantry(db, {"stalled", "--run", "r", "--json"});
  EXPECT_EQ(none.exit_code, 10);
  EXPECT_EQ(none.Json()["error"]["code"], "no_matching_work");
  EXPECT_EQ(none.Json()["error"]["message"], "no stalled tasks");

  // With a limit of 0s the fresh, unclaimed attempt counts as stalled at once, and its age is
  // measured from the attempt's created_at.
  auto listed = Vantry(db, {"stalled", "--run", "r", "--older-than", "0s", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto entry = listed.Json()["data"]["stalled"][0];
  const std::string dispatched = QueryScalar(db, "SELECT created_at FROM task_attempts");
  EXPECT_EQ(entry["reason"], "not claimed since " + dispatched);
  EXPECT_EQ(entry["stalled_since"], dispatched);
  EXPECT_EQ(entry["task"]["task_id"], "a");
  EXPECT_EQ(entry["attempt"]["attempt_no"], 1);
  EXPECT_EQ(entry["thread"]["thread_id"], thread);

  // These cases share one database and must leave it unchanged, because the rescue below still
  // expects attempt 1. Exit code 30 stands for a malformed argument, 40 for an unknown run or task
  // and 10 for nothing stalled. Both "10" and "1h30" are refused because their last number has no
  // unit.
  struct Refusal {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } refusals[] = {
      {{"stalled", "--run", "r", "--older-than", "10"},
       30,
       "older-than must be a duration such as 90s, 10m, 2h or 1h30m, not \"10\""},
      {{"stalled", "--run", "nope"}, 40, "run not found: nope"},
      {{"rescue", "--run", "r", "--task", "zz"}, 40, "task not found: r/zz"},
      {{"rescue", "--run", "r", "--task", "a"}, 10, "task a is not stalled"},
      {{"rescue", "--run", "r", "--older-than", "1h30"},
       30,
       "older-than must be a duration such as 90s, 10m, 2h or 1h30m, not \"1h30\""},
  };
  for (const auto& r : refusals) {
    auto got = Vantry(db, r.args);
    EXPECT_EQ(got.exit_code, r.exit_code) << got.err;
    EXPECT_EQ(got.err, r.err + "\n");
    EXPECT_EQ(got.out, "");
  }

  // Without --to the new attempt goes to w1 again, even though w1 let the first one lie.
  auto rescued =
      Vantry(db, {"rescue", "--run", "r", "--task", "a", "--older-than", "0s", "--reason", "w1 is away", "--json"});
  ASSERT_EQ(rescued.exit_code, 0) << rescued.err;
  auto r = rescued.Json()["data"]["rescued"][0];
  EXPECT_EQ(r["attempt"]["attempt_no"], 2);
  EXPECT_EQ(r["attempt"]["assigned_to"], "w1");
  EXPECT_EQ(r["previous_attempt"]["attempt_no"], 1);
  // The previous attempt is reported as it was before the rescue, hence "dispatched" and not
  // "cancelled".
  EXPECT_EQ(r["previous_attempt"]["status"], "dispatched");
  EXPECT_EQ(r["reason"], "not claimed since " + dispatched);
  EXPECT_EQ(r["message"]["body"], "Rescued from attempt 1 (not claimed since " + dispatched + ").\nw1 is away");

  // --keep-lease needs a caller who holds the lease.
  const std::string fresh = ThreadOf(db, "a", 2);
  MustInbox(db, {"--agent", "w1", "claim", "--thread", fresh});
  std::string until = QueryScalar(db, "SELECT expires_at FROM leases WHERE thread_id = '" + fresh + "'");
  // The message shows whole seconds, so a fraction is cut and the Z put back: 12:00:05.250Z
  // becomes 12:00:05Z. Without a dot, find returns npos, substr keeps the whole string and nothing
  // is added.
  until = until.substr(0, until.find('.')) + (until.find('.') == std::string::npos ? "" : "Z");
  // The first row relies on INBOX_AGENT being unset. The last uses the thread of attempt 1, which
  // w1 never claimed: being its assigned worker is not enough, a lease must exist.
  struct KeepCase {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } keep_cases[] = {
      {{"wait-reply", "--thread", fresh, "--keep-lease"},
       30,
       "agent is required with --keep-lease: pass --agent or set INBOX_AGENT"},
      {{"--agent", "w1", "wait-reply", "--thread", fresh, "--lease-seconds", "60"},
       30,
       "lease-seconds applies only with --keep-lease"},
      {{"--agent", "w9", "wait-reply", "--thread", fresh, "--keep-lease"},
       20,
       "keep lease: thread already claimed by another worker: w1 holds its lease until " + until},
      {{"--agent", "w1", "wait-reply", "--thread", thread, "--keep-lease"}, 30, "keep lease: no active lease"},
  };
  for (const auto& k : keep_cases) {
    auto got = Inbox(db, k.args);
    EXPECT_EQ(got.exit_code, k.exit_code) << got.err;
    EXPECT_EQ(got.err, k.err + "\n");
  }
}

// A rescued code task gets the next worktree beside the old one, from the
// same base; the old branch stays for whatever the first worker committed.
TEST(VantryRescue, TheWorktreeIsCarriedForwardAndTheOldBranchStays) {
  RepoFixture f;
  const std::string &repo = f.repo, &db = f.db;
  MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
  MustVantry(db,
             {"task", "add", "--run", "r", "--task", "api", "--title", "Add the endpoint", "--default-to", "backend"});
  MustVantry(db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", repo});
  const std::string old_tree = repo + "/.vantry/worktrees/r/api/attempt-1";
  ASSERT_TRUE(Exists(old_tree + "/README"));
  // This commit exists only on attempt 1's branch, so it would be lost if the rescue deleted or
  // reset that branch.
  CommitFile(old_tree, "WORK", "work\n", "half done");

  // No --repo-path is passed, so the rescue has to find the repository from what the first
  // dispatch recorded.
  auto rescued = Vantry(db, {"rescue", "--run", "r", "--older-than", "0s", "--json"});
  ASSERT_EQ(rescued.exit_code, 0) << rescued.err;
  auto attempt = rescued.Json()["data"]["rescued"][0]["attempt"];
  EXPECT_EQ(attempt["worktree_path"], repo + "/.vantry/worktrees/r/api/attempt-2");
  EXPECT_EQ(attempt["branch_name"], "vantry/r/api/attempt-2");
  EXPECT_EQ(attempt["base_ref"], "vantry/r/landed");  // made by the run's first code dispatch
  EXPECT_TRUE(Exists(repo + "/.vantry/worktrees/r/api/attempt-2/README"));
  EXPECT_EQ(QueryScalar(db, "SELECT status || ' ' || workspace_status FROM task_attempts WHERE attempt_no = 1"),
            "cancelled abandoned");
  // Asking the main repository, not the old worktree, shows that the branch itself still points at
  // the first worker's commit.
  EXPECT_EQ(Git(repo, {"log", "-1", "--format=%s", "vantry/r/api/attempt-1"}), "half done");
  EXPECT_NE(rescued.Json()["data"]["rescued"][0]["message"]["body"].get<std::string>().find(
                "Its branch vantry/r/api/attempt-1 keeps what the previous worker committed."),
            std::string::npos);
}

}  // namespace
}  // namespace e2e
