// Second attempts and endings at the store: retry, reassign, cancel and the
// bookkeeping of cleanup, on a real database file. Workspaces come from
// preparers that only record what they were asked to do; real git is
// exercised by the workspace and end-to-end tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/time.h"
#include "db/open.h"
#include "store/store_test_fixture.h"
#include "store/vantry/vantry_store.h"

namespace store {
namespace {

// Drives VantryStore through retry, reassign, cancel and cleanup marking, then checks the rows,
// messages and events left behind. Tests create runs and dispatch through the store, then force
// statuses with plain SQL, because no worker or reconcile runs here. Provisioning reports into a
// PreparerLog through a raw pointer, so the log must outlive the store call. Comparing Footprint
// before and after shows that a refused or failed call wrote nothing, while MaxEvent taken before
// a call lets EventsAfter pick out that call's events. Tests that repeat the setup for several
// cases call Reset first, so that run "r" can be created again.
struct PreparerLog {
  int calls = 0, cleanups = 0;
  int64_t attempt_no = 0;
};

// The workspace is captured by value and the log by pointer. The default workspace is for tests
// that only count calls; its members are base ref, base commit, branch, worktree path and
// workspace status.
DispatchWorkspacePreparer Provisioning(PreparerLog* log,
                                       DispatchWorkspace ws = {"HEAD", "c0ffee", "b", "/w", "created"}) {
  return [log, ws](const Task&, int64_t attempt_no) -> Result<PreparedWorkspace> {
    ++log->calls;
    log->attempt_no = attempt_no;
    // The second member is the undo step. A call that commits should leave calls at 1 and cleanups
    // at 0; one that fails after preparing should leave both at 1.
    return PreparedWorkspace{ws, [log] { ++log->cleanups; }};
  };
}

// The helpers paste their arguments into SQL, so ids and texts must not contain a single quote.
// Several of them find rows by task id alone, without the run, so a test using them should keep
// each task id in one run only.
class RecoveryTest : public StoreDbTest {
 protected:
  // The run "r" with the tasks, in this order, none depending on another.
  void MakeRun(const std::vector<std::string>& tasks, const std::string& default_to = "w1") {
    VantryStore vs(db_);
    ASSERT_TRUE(vs.CreateRun({.run_id = "r", .goal = "goal"}));
    // Tasks are added one by one, so the vector's order is their creation order, which the cancel
    // test relies on. A failed ASSERT here ends only this helper, not the test that called it.
    for (const auto& t : tasks)
      ASSERT_TRUE(vs.AddTask({.run_id = "r", .task_id = t, .title = "Title " + t, .default_to = default_to}));
  }

  // Dispatches the task without a workspace; returns the new thread's id.
  std::string Dispatch(const std::string& task, const std::string& to = "") {
    VantryStore vs(db_);
    auto d = vs.DispatchTask({.run_id = "r", .task_id = task, .to_agent = to});
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // dispatch the caller gets an empty id. An empty "to" leaves the choice to the task's default
    // worker.
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? d->thread.thread_id : "";
  }

  // Leaves the task's latest attempt and its thread as the worker and
  // reconcile would have; an empty workspace status is stored as NULL.
  void SetLatest(const std::string& task, const std::string& task_status, const std::string& attempt_status,
                 const std::string& thread_status, const std::string& workspace_status) {
    // The value carries its own quotes because it is pasted in bare: "active" becomes 'active',
    // while an empty string becomes the keyword NULL.
    std::string ws = workspace_status.empty() ? "NULL" : "'" + workspace_status + "'";
    Exec("UPDATE tasks SET status = '" + task_status + "' WHERE task_id = '" + task + "'");
    // Only the attempt named by latest_attempt_no changes. After a retry, that is attempt 2, and
    // attempt 1 keeps what the store wrote. No updated_at is touched, so a later change of that
    // column comes from the store.
    Exec("UPDATE task_attempts SET status = '" + attempt_status + "', workspace_status = " + ws + " WHERE task_id = '" +
         task + "' AND attempt_no = (SELECT latest_attempt_no FROM tasks WHERE task_id = '" + task + "')");
    // The thread is reached through the attempt's thread_id, so this must run before a test
    // overwrites that id.
    Exec("UPDATE threads SET status = '" + thread_status +
         "' WHERE thread_id = (SELECT thread_id FROM task_attempts "
         "WHERE task_id = '" +
         task + "' ORDER BY attempt_no DESC LIMIT 1)");
  }

  // The worker's open lease on the thread.
  void Lease(const std::string& thread, const std::string& agent) {
    // The expiry lies far in the future, so the lease counts as running; the NULL in released_at
    // is what marks it as still held.
    Exec("INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at) VALUES ('" + thread + "', '" + agent +
         "', 'lease_x', '2026-01-01T00:00:00Z', '2999-01-01T00:00:00Z', NULL)");
  }

  // An empty table gives 0, which lies before the first event, so the result always works as a
  // cursor. It stays text because it is pasted into later queries.
  std::string MaxEvent() { return Scalar("SELECT coalesce(max(event_id), 0) FROM events"); }

  // "type:task" of every event after the cursor, in order.
  std::string EventsAfter(const std::string& cursor) {
    // The inner query sorts before the rows are joined, so the text follows event order. An event
    // with an empty task id ends in a bare colon, as in "run_cancelled:".
    return Scalar(
        "SELECT coalesce(group_concat(event_type || ':' || task_id, ' '), '') FROM "
        "(SELECT * FROM events WHERE event_id > " +
        cursor + " ORDER BY event_id)");
  }

  // Everything the operations here may change.
  std::string Footprint() {
    // Counts threads, messages, events and open leases, then lists the statuses. Attempts also
    // show updated_at, so even a rewrite with equal values is noticed. Joining with NULL gives
    // NULL in SQL, hence the coalesce calls where a list may be empty; the task and run lists have
    // none, so at least one task and one run must exist when this is called.
    return Scalar(
        "SELECT (SELECT count(*) FROM threads) || '/' || (SELECT count(*) FROM messages) || '/' ||"
        " (SELECT count(*) FROM events) || '/' || (SELECT count(*) FROM leases WHERE released_at IS NULL) || '|' ||"
        " (SELECT group_concat(task_id || '=' || status || '#' || coalesce(latest_attempt_no, 0)) FROM tasks) || '|' ||"
        " (SELECT coalesce(group_concat(task_id || attempt_no || '=' || status || '/' ||"
        "  coalesce(workspace_status, '-') || '@' || updated_at), '') FROM task_attempts) || '|' ||"
        " (SELECT coalesce(group_concat(status), '') FROM threads) || '|' || (SELECT group_concat(status) FROM runs)");
  }
};

// --- retry -------------------------------------------------------------------

TEST_F(RecoveryTest, RetryGivesAFailedTaskTheNextAttemptAndAbandonsThePreviousWorkspace) {
  MakeRun({"a", "b"});
  std::string old_thread = Dispatch("a");
  SetLatest("a", "failed", "failed", "failed", "completed");
  // No WHERE is needed: attempt 1 of task "a" is the only attempt so far. These values let the
  // later checks tell its workspace from that of attempt 2.
  Exec(
      "UPDATE task_attempts SET base_ref = 'HEAD', base_commit = 'c0ffee', branch_name = 'vantry/r/a/attempt-1',"
      " worktree_path = '/ws/r/a/attempt-1'");
  // The run is put into "failed" so that finding "running" afterwards proves that the retry
  // recomputed its status.
  Exec("UPDATE runs SET status = 'failed'");
  // Taken after the setup, so the events of the first dispatch are not counted as the retry's.
  std::string cursor = MaxEvent();

  PreparerLog log;
  VantryStore vs(db_);
  // The empty third member names no worker, which leaves the task's default, "w1". The fourth
  // becomes the body of the new task message.
  auto res =
      vs.RetryTask({"r", "a", "", "Fix the flaky test first.",
                    Provisioning(&log, {"HEAD", "c0ffee", "vantry/r/a/attempt-2", "/ws/r/a/attempt-2", "created"})});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.attempt_no, 2);
  EXPECT_EQ(log.cleanups, 0);

  EXPECT_EQ(res->task.status, "dispatched");
  EXPECT_EQ(res->task.latest_attempt_no, 2);
  EXPECT_EQ(res->attempt.attempt_no, 2);
  EXPECT_EQ(res->attempt.assigned_to, "w1");  // the task's default worker
  EXPECT_EQ(res->attempt.status, "dispatched");
  EXPECT_EQ(res->attempt.worktree_path, "/ws/r/a/attempt-2");
  EXPECT_EQ(res->attempt.workspace_status, "created");
  EXPECT_EQ(res->thread.assigned_to, "w1");
  EXPECT_EQ(res->thread.status, "pending");
  EXPECT_EQ(res->message.kind, "task");
  EXPECT_EQ(res->message.body, "Fix the flaky test first.");
  // The retry supplies a body but no summary, so the summary falls back to the task's title.
  EXPECT_EQ(res->message.summary, "Title a");
  // The previous attempt as it was before the retry changed it.
  EXPECT_EQ(res->previous_attempt.attempt_no, 1);
  EXPECT_EQ(res->previous_attempt.status, "failed");
  EXPECT_EQ(res->previous_attempt.workspace_status, "completed");
  EXPECT_EQ(res->previous_attempt.thread_id, old_thread);

  // The new attempt's creation time stands for the whole operation; the rows and events below are
  // compared with it to show that one clock reading was used throughout.
  const std::string now = FormatTime(res->attempt.created_at);
  // Attempt 1 keeps "failed" and changes only its workspace status and time. The double slash in
  // "abandoned//ws" is the separator followed by the path's own leading slash.
  EXPECT_EQ(Scalar("SELECT group_concat(attempt_no || ':' || status || '/' || workspace_status || '/' || "
                   "worktree_path || '@' || updated_at, ' ') FROM (SELECT * FROM task_attempts ORDER BY attempt_no)"),
            "1:failed/abandoned//ws/r/a/attempt-1@" + now + " 2:dispatched/created//ws/r/a/attempt-2@" + now);
  // The failed thread is not reopened or cancelled; the retry talks to the worker on a new thread.
  EXPECT_EQ(Scalar("SELECT status FROM threads WHERE thread_id = '" + old_thread + "'"), "failed");
  EXPECT_EQ(Scalar("SELECT status FROM tasks WHERE task_id = 'b'"), "ready");
  EXPECT_EQ(Scalar("SELECT status FROM runs"), "running");

  EXPECT_EQ(EventsAfter(cursor), "thread_created:a task_dispatched:a task_retried:a");
  // One distinct time equal to the attempt's reads as "1 " plus that time; a second clock reading
  // among the events would make the count 2.
  EXPECT_EQ(
      Scalar("SELECT count(DISTINCT created_at) || ' ' || max(created_at) FROM events WHERE event_id > " + cursor),
      "1 " + now);
  // The payload is compared as text, so the order of its keys matters too: attempt_no,
  // previous_attempt_no, previous_thread_id, thread_id. The event points to the new thread and
  // message, and the earlier thread appears only in the payload.
  EXPECT_EQ(Scalar("SELECT source || '|' || run_id || '|' || summary || '|' || thread_id || '|' || message_id || '|' "
                   "|| payload_json FROM events WHERE event_type = 'task_retried'"),
            "vantry|r|Title a|" + res->thread.thread_id + "|" + res->message.message_id +
                R"(|{"attempt_no":2,"previous_attempt_no":1,"previous_thread_id":")" + old_thread +
                R"(","thread_id":")" + res->thread.thread_id + R"("})");
}

// Without a workspace the new attempt records the previous base and nothing
// else; the worker is the override, trimmed, or the task's default.
TEST_F(RecoveryTest, RetryWithoutWorkspaceCarriesTheBaseAndPicksTheWorker) {
  // The recorded base is the previous ref, trimmed, or the previous commit when the ref is blank.
  // " main " gives "main", three spaces with commit "c1" give "c1", and neither gives NULL, shown
  // as "<null>". The worker follows the same pattern: "  w2 " gives "w2", an empty override gives
  // the default "w1".
  struct Case {
    std::string to, base_ref, base_commit, agent, recorded_base;
  } cases[] = {
      {"", "main", "c1", "w1", "main"}, {"  w2 ", "", "c1", "w2", "c1"}, {"", "   ", "c1", "w1", "c1"},
      {"", " main ", "", "w1", "main"}, {"", "", "", "w1", "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + "|" + c.base_ref + "|" + c.base_commit);
    Reset();
    MakeRun({"a"});
    Dispatch("a");
    SetLatest("a", "failed", "failed", "failed", "completed");
    // Only an empty string becomes NULL here. Refs with spaces are stored as they stand, so the
    // trimming seen in the result is the store's.
    Exec("UPDATE task_attempts SET base_ref = " + (c.base_ref.empty() ? "NULL" : "'" + c.base_ref + "'") +
         ", base_commit = " + (c.base_commit.empty() ? "NULL" : "'" + c.base_commit + "'"));
    VantryStore vs(db_);
    // A null preparer asks for no workspace, so nothing fills in the branch, path or workspace
    // status.
    auto res = vs.RetryTask({"r", "a", c.to, "", nullptr});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->attempt.assigned_to, c.agent);
    // Whatever base was chosen goes into base_ref. The four dashes stand for base_commit,
    // branch_name, worktree_path and workspace_status, all of them NULL.
    EXPECT_EQ(
        Scalar("SELECT coalesce(base_ref, '<null>') || '|' || coalesce(base_commit, '-') || coalesce(branch_name, "
               "'-') || coalesce(worktree_path, '-') || coalesce(workspace_status, '-') FROM task_attempts "
               "WHERE attempt_no = 2"),
        c.recorded_base + "|----");
  }
}

// Refusals happen before any workspace is prepared and write nothing.
TEST_F(RecoveryTest, RetryAndReassignRefuseTasksTheyDoNotApplyTo) {
  MakeRun({"a", "never"});
  Dispatch("a");
  VantryStore vs(db_);
  // Added apart from MakeRun, which would give it the default worker "w1". Without a default, the
  // first dispatch has to name "w9", and a later retry with a blank override has no one to go to.
  ASSERT_TRUE(vs.AddTask({.run_id = "r", .task_id = "nobody", .title = "Title nobody"}));
  Dispatch("nobody", "w9");
  SetLatest("nobody", "failed", "failed", "failed", "completed");
  // "never" has no attempt but is marked failed, so it passes the status check and is refused for
  // the missing attempt instead.
  Exec("UPDATE tasks SET status = 'failed' WHERE task_id = 'never'");

  enum Op { kRetry, kReassign };
  // a_status is set on task "a" before each case, even when the case names another task. The "to"
  // member is the optional override for a retry but the required destination for a reassign.
  struct Case {
    Op op;
    std::string a_status, run, task, to;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {kRetry, "blocked", "r", "a", "", ErrorKind::InvalidState, "invalid state: task a is not failed"},
      {kRetry, "done", "r", "a", "", ErrorKind::InvalidState, "invalid state: task a is not failed"},
      {kRetry, "dispatched", "r", "a", "w2", ErrorKind::InvalidState, "invalid state: task a is not failed"},
      {kRetry, "running", "r", "a", "", ErrorKind::InvalidState, "invalid state: task a is not failed"},
      // A cancelled task may be retried, and so may done code work without
      // a result; done work without a branch may not.
      {kRetry, "ready", "r", "a", "", ErrorKind::InvalidState, "invalid state: task a is not failed"},
      {kRetry, "failed", "r", "never", "", ErrorKind::InvalidState,
       "invalid state: task never has no attempt to retry"},
      {kRetry, "failed", "r", "nobody", "  ", ErrorKind::InvalidInput,
       "invalid input: dispatch target agent is required"},
      {kRetry, "failed", " ", "a", "", ErrorKind::InvalidInput, "invalid input: run id is required"},
      {kRetry, "failed", "r", "\t", "", ErrorKind::InvalidInput, "invalid input: task id is required"},
      {kRetry, "failed", "zz", "a", "", ErrorKind::RunNotFound, "run not found: zz"},
      {kRetry, "failed", "r", "zz", "", ErrorKind::TaskNotFound, "task not found: r/zz"},
      {kReassign, "dispatched", "r", "a", "w2", ErrorKind::InvalidState,
       "invalid state: task a is not blocked or failed"},
      {kReassign, "done", "r", "a", "w2", ErrorKind::InvalidState, "invalid state: task a is not blocked or failed"},
      {kReassign, "running", "r", "a", "w2", ErrorKind::InvalidState, "invalid state: task a is not blocked or failed"},
      {kReassign, "ready", "r", "a", "w2", ErrorKind::InvalidState, "invalid state: task a is not blocked or failed"},
      {kReassign, "failed", "r", "never", "w2", ErrorKind::InvalidState,
       "invalid state: task never has no attempt to reassign"},
      {kReassign, "blocked", "r", "a", " ", ErrorKind::InvalidInput, "invalid input: destination agent is required"},
      {kReassign, "blocked", "", "a", "w2", ErrorKind::InvalidInput, "invalid input: run id is required"},
      {kReassign, "blocked", "r", "", "w2", ErrorKind::InvalidInput, "invalid input: task id is required"},
      {kReassign, "blocked", "zz", "a", "w2", ErrorKind::RunNotFound, "run not found: zz"},
      {kReassign, "blocked", "r", "zz", "w2", ErrorKind::TaskNotFound, "task not found: r/zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " / " + c.a_status);
    // The cases share one database without a Reset, which works because a refusal writes nothing.
    // The footprint is taken after this update so that the test's own change is not counted.
    Exec("UPDATE tasks SET status = '" + c.a_status + "' WHERE task_id = 'a'");
    const std::string before = Footprint();
    PreparerLog log;
    // The fourth member is the message body for a retry and the reason for a reassign. Each call
    // gets a preparer, so zero calls afterwards shows that the refusal came first.
    auto res = c.op == kRetry ? vs.RetryTask({c.run, c.task, c.to, "again", Provisioning(&log)})
                              : vs.ReassignTask({c.run, c.task, c.to, "why", Provisioning(&log)});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, c.kind);
    EXPECT_EQ(res.error().message, c.message);
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(Footprint(), before);
  }
}

// --- reassign ------------------------------------------------------------------

TEST_F(RecoveryTest, ReassigningABlockedTaskClosesItsConversationFirst) {
  MakeRun({"a"});
  std::string old_thread = Dispatch("a");
  SetLatest("a", "blocked", "blocked", "blocked", "active");
  // The blocked thread gets an open lease so that its release can be seen afterwards.
  Lease(old_thread, "w1");
  std::string cursor = MaxEvent();

  PreparerLog log;
  VantryStore vs(db_);
  // The padded " w2 " must arrive as "w2" in the attempt, the thread and the event payload.
  auto res = vs.ReassignTask({"r", "a", " w2 ", "w1 is stuck on credentials", Provisioning(&log)});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.cleanups, 0);
  const std::string now = FormatTime(res->attempt.created_at);

  // The old conversation: a control message, cancelled, lease released.
  std::string control = Scalar("SELECT latest_message_id FROM threads WHERE thread_id = '" + old_thread + "'");
  // The thread keeps "w1" as its worker: reassigning ends this conversation and starts another, it
  // does not hand the thread over.
  EXPECT_EQ(Scalar("SELECT status || '|' || updated_at || '|' || assigned_to FROM threads WHERE thread_id = '" +
                   old_thread + "'"),
            "cancelled|" + now + "|w1");
  // The reason serves as both summary and body, and the message goes to the worker who loses the
  // task, not to "w2".
  EXPECT_EQ(Scalar("SELECT from_agent || '|' || to_agent || '|' || kind || '|' || summary || '|' || body || '|' || "
                   "payload_json FROM messages WHERE message_id = '" +
                   control + "'"),
            "vantry|w1|control|w1 is stuck on credentials|w1 is stuck on credentials|{}");
  EXPECT_EQ(Scalar("SELECT released_at FROM leases"), now);
  // The blocked attempt ends as "cancelled", whereas a failed attempt keeps "failed" when it is
  // retried or reassigned.
  EXPECT_EQ(Scalar("SELECT status || '/' || workspace_status FROM task_attempts WHERE attempt_no = 1"),
            "cancelled/abandoned");
  // The result holds a copy read before the change, so it still says blocked and active while the
  // row already says cancelled and abandoned.
  EXPECT_EQ(res->previous_attempt.status, "blocked");
  EXPECT_EQ(res->previous_attempt.workspace_status, "active");

  // The new attempt goes to the named worker with the reason as its body.
  EXPECT_EQ(res->attempt.assigned_to, "w2");
  EXPECT_EQ(res->thread.assigned_to, "w2");
  EXPECT_EQ(res->message.body, "w1 is stuck on credentials");
  EXPECT_EQ(res->task.status, "dispatched");
  EXPECT_EQ(Scalar("SELECT status FROM runs"), "running");

  // The conversation is closed before the new thread exists, and the event summing up the
  // reassignment comes last, once the ids in its payload are known.
  EXPECT_EQ(EventsAfter(cursor), "thread_cancelled:a thread_created:a task_dispatched:a task_reassigned:a");
  // Closing the thread is logged with source "inbox", unlike the reassignment itself, which is
  // logged as "vantry". Its thread and message are those of the closed conversation.
  EXPECT_EQ(Scalar("SELECT source || '|' || thread_id || '|' || message_id || '|' || summary || '|' || payload_json "
                   "FROM events WHERE event_type = 'thread_cancelled'"),
            "inbox|" + old_thread + "|" + control + "|w1 is stuck on credentials|{}");
  EXPECT_EQ(Scalar("SELECT source || '|' || thread_id || '|' || message_id || '|' || summary || '|' || payload_json "
                   "FROM events WHERE event_type = 'task_reassigned'"),
            "vantry|" + res->thread.thread_id + "|" + res->message.message_id +
                R"(|w1 is stuck on credentials|{"attempt_no":2,"from_agent":"w1","previous_attempt_no":1,)"
                R"("previous_thread_id":")" +
                old_thread + R"(","thread_id":")" + res->thread.thread_id + R"(","to_agent":"w2"})");
}

// Only a blocked task's open thread is closed; the previous attempt is
// cancelled whenever the task was blocked and had a thread id.
TEST_F(RecoveryTest, ReassignClosesOnlyAnOpenThreadOfABlockedTask) {
  // In attempt_thread, "" keeps the real id, "''" stores an empty one and any other text replaces
  // it. An empty control_summary means that no control message is expected. In the first case,
  // with no reason, the control message says "task reassigned" while the event falls back to
  // "Title a". With "thr_gone" the attempt is cancelled, but the real thread stays blocked because
  // nothing leads to it.
  struct Case {
    std::string name, task_status, thread_status, attempt_thread, reason;
    std::string previous_status, old_thread_status, control_summary, event_summary;
  } cases[] = {
      {"blocked, no reason", "blocked", "blocked", "", "", "cancelled", "cancelled", "task reassigned", "Title a"},
      {"blocked, thread already done", "blocked", "done", "", "why", "cancelled", "done", "", "why"},
      {"blocked, thread row gone", "blocked", "blocked", "thr_gone", "why", "cancelled", "blocked", "", "why"},
      {"blocked, no thread id", "blocked", "blocked", "''", "why", "blocked", "blocked", "", "why"},
      {"failed", "failed", "failed", "", "", "failed", "failed", "", "Title a"},
      {"failed, thread still open", "failed", "in_progress", "", "why", "failed", "in_progress", "", "why"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeRun({"a"});
    std::string old_thread = Dispatch("a");
    // This has to come before the thread id is replaced below, since SetLatest finds the thread
    // through the attempt.
    SetLatest("a", c.task_status, c.task_status, c.thread_status, "active");
    if (!c.attempt_thread.empty()) {
      std::string value = c.attempt_thread == "''" ? "''" : "'" + c.attempt_thread + "'";
      Exec("UPDATE task_attempts SET thread_id = " + value);
    }
    std::string cursor = MaxEvent();
    VantryStore vs(db_);
    auto res = vs.ReassignTask({"r", "a", "w2", c.reason, nullptr});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(Scalar("SELECT status || '/' || workspace_status FROM task_attempts WHERE attempt_no = 1"),
              c.previous_status + "/abandoned");
    EXPECT_EQ(Scalar("SELECT status FROM threads WHERE thread_id = '" + old_thread + "'"), c.old_thread_status);
    // Summary and body carry the same text, so an expected "x" reads as "x/x". No control message
    // at all gives an empty string.
    EXPECT_EQ(Scalar("SELECT coalesce(group_concat(summary || '/' || body), '') FROM messages WHERE kind = 'control'"),
              c.control_summary.empty() ? "" : c.control_summary + "/" + c.control_summary);
    // "thread_cancelled" is expected in exactly the cases that expect a control message; the other
    // three events follow either way.
    EXPECT_EQ(EventsAfter(cursor), std::string(c.control_summary.empty() ? "" : "thread_cancelled:a ") +
                                       "thread_created:a task_dispatched:a task_reassigned:a");
    EXPECT_EQ(Scalar("SELECT summary FROM events WHERE event_type = 'task_reassigned'"), c.event_summary);
    // The new worker gets the reason as given, so without one the body is empty: the default text
    // of the control message is not reused here.
    EXPECT_EQ(res->message.body, c.reason);
  }
}

// The previous workspace becomes "abandoned" unless it was already cleaned,
// whichever way the new attempt comes about.
TEST_F(RecoveryTest, APreviousWorkspaceIsAbandonedUnlessAlreadyCleaned) {
  // An empty "before" is stored as NULL, which must turn into "abandoned" like the others.
  // "cleaned" has to survive, since it records that the worktree is already gone.
  struct Case {
    std::string before, after;
  } statuses[] = {{"completed", "abandoned"}, {"active", "abandoned"}, {"", "abandoned"}, {"cleaned", "cleaned"}};
  for (const std::string op : {"retry", "reassign failed", "reassign blocked"}) {
    for (const auto& s : statuses) {
      SCOPED_TRACE(op + " from '" + s.before + "'");
      Reset();
      MakeRun({"a"});
      Dispatch("a");
      // Retry accepts a failed task but not a blocked one, so only the "reassign blocked" round
      // starts from "blocked".
      const std::string status = op == "reassign blocked" ? "blocked" : "failed";
      SetLatest("a", status, status, status, s.before);
      VantryStore vs(db_);
      auto res =
          op == "retry" ? vs.RetryTask({"r", "a", "", "", nullptr}) : vs.ReassignTask({"r", "a", "w2", "", nullptr});
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(Scalar("SELECT workspace_status FROM task_attempts WHERE attempt_no = 1"), s.after);
      // The copy in the result shows the status before the change; a stored NULL reads back as the
      // empty string, so it equals "before" here too.
      EXPECT_EQ(res->previous_attempt.workspace_status, s.before);
    }
  }
}

// A failure anywhere after the workspace was prepared undoes it exactly once
// and leaves every row as it was: the old thread open, its lease held.
TEST_F(RecoveryTest, RetryAndReassignThatCannotCommitUndoTheWorkspaceAndWriteNothing) {
  // The message starts with the step that failed, so it also shows how far the call got.
  // after_preparing demands that the workspace was prepared exactly once; where it is false, the
  // test does not fix whether preparing happened, only that it was undone if it did.
  struct Case {
    std::string name, op, task_status, trigger, message;
    bool after_preparing;
  } cases[] = {
      {"retry: attempt insert", "retry", "failed", "BEFORE INSERT ON task_attempts", "insert task attempt: boom", true},
      {"retry: previous attempt", "retry", "failed", "BEFORE UPDATE ON task_attempts",
       "mark previous retry attempt abandoned: boom", true},
      {"retry: event", "retry", "failed", "BEFORE INSERT ON events WHEN NEW.event_type = 'task_retried'",
       "insert event: boom", true},
      {"retry: run status", "retry", "failed", "BEFORE UPDATE ON runs", "update run aggregate status: boom", true},
      {"reassign blocked: previous attempt", "reassign", "blocked", "BEFORE UPDATE ON task_attempts",
       "mark previous blocked attempt abandoned: boom", false},
      {"reassign failed: previous attempt", "reassign", "failed", "BEFORE UPDATE ON task_attempts",
       "mark previous attempt abandoned: boom", false},
      {"reassign blocked: lease", "reassign", "blocked", "BEFORE UPDATE ON leases",
       "release lease on vantry cancel: boom", false},
      {"reassign blocked: thread insert", "reassign", "blocked", "BEFORE INSERT ON threads",
       "insert dispatch thread: boom", true},
      {"reassign blocked: event", "reassign", "blocked",
       "BEFORE INSERT ON events WHEN NEW.event_type = 'task_reassigned'", "insert event: boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeRun({"a"});
    std::string thread = Dispatch("a");
    SetLatest("a", c.task_status, c.task_status, c.task_status, "active");
    Lease(thread, "w1");
    // The trigger is created after the setup, whose own inserts and updates would otherwise hit
    // it. The WHEN clauses let the earlier events through, so the failure strikes on the last
    // event type of the operation.
    Exec("CREATE TRIGGER boom " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'boom'); END");
    const std::string before = Footprint();
    PreparerLog log;
    VantryStore vs(db_);
    auto res = c.op == "retry" ? vs.RetryTask({"r", "a", "", "", Provisioning(&log)})
                               : vs.ReassignTask({"r", "a", "w2", "", Provisioning(&log)});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, c.message);
    // Holds in either case: 0 and 0 when the failure came before preparing, 1 and 1 when it came
    // after. A second undo would break the balance.
    EXPECT_EQ(log.cleanups, log.calls);
    if (c.after_preparing) {
      EXPECT_EQ(log.calls, 1);
    }
    // A released lease, an added control message or a newer updated_at on the first attempt would
    // each change this text, so it catches a reassign that was only partly rolled back.
    EXPECT_EQ(Footprint(), before);
  }
}

// --- cancel ------------------------------------------------------------------------

TEST_F(RecoveryTest, CancellingARunEndsEveryTaskInOneGo) {
  // In creation order: never dispatched, pending, claimed with a lease, done,
  // failed twice (two attempts), already cancelled, blocked with its
  // worktree already cleaned.
  MakeRun({"p", "d", "c", "x", "f", "k", "w"});
  VantryStore vs(db_);
  std::string thr_d = Dispatch("d");
  std::string thr_c = Dispatch("c");
  SetLatest("c", "running", "running", "claimed", "active");
  Lease(thr_c, "w1");
  std::string thr_x = Dispatch("x");
  SetLatest("x", "done", "done", "done", "completed");
  Dispatch("f");
  SetLatest("f", "failed", "failed", "failed", "completed");
  // The retry needs the task to be failed, so attempt 1 is failed first. The next SetLatest then
  // fails attempt 2, leaving two finished attempts on one task.
  ASSERT_TRUE(vs.RetryTask({"r", "f", "w2", "", nullptr}));
  SetLatest("f", "failed", "failed", "failed", "completed");
  std::string thr_k = Dispatch("k");
  SetLatest("k", "cancelled", "cancelled", "cancelled", "abandoned");
  // Sent to "w3" although the task's default is "w1", so the control message shows whether the
  // thread's worker or the task's default is used.
  std::string thr_w = Dispatch("w", "w3");
  SetLatest("w", "blocked", "blocked", "blocked", "cleaned");
  // These two rows must not be written at all: "k" is cancelled already, and attempt 1 of "f" was
  // abandoned by the retry and is no longer the latest.
  const std::string untouched = Scalar(
      "SELECT group_concat(task_id || attempt_no || '@' || updated_at) FROM task_attempts WHERE task_id = 'k' OR "
      "(task_id = 'f' AND attempt_no = 1)");
  const std::string controls_before = Scalar("SELECT count(*) FROM messages WHERE kind = 'control'");
  std::string cursor = MaxEvent();

  auto res = vs.Cancel({"r", "", "scope cut"});
  ASSERT_TRUE(res) << res.error().message;
  std::string ids;
  for (const auto& t : res->cancelled_tasks) {
    ids += t.task_id + " ";
    EXPECT_EQ(t.status, "cancelled");
  }
  // Creation order without "k", which was cancelled before and is therefore not reported as
  // cancelled by this call.
  EXPECT_EQ(ids, "p d c x f w ");
  const std::string now = FormatTime(res->cancelled_tasks[0].updated_at);
  EXPECT_EQ(res->run.status, "cancelled");
  EXPECT_EQ(Scalar("SELECT group_concat(DISTINCT status) FROM tasks"), "cancelled");

  // Open attempts become "cancelled", but the finished "f2" and "x1" keep their status and only
  // have their workspace abandoned. "w1" stays "cleaned". Task "p" has no attempt and so no entry.
  EXPECT_EQ(Scalar("SELECT group_concat(task_id || attempt_no || '=' || status || '/' || coalesce(workspace_status, "
                   "'-'), ' ') FROM (SELECT * FROM task_attempts ORDER BY task_id, attempt_no)"),
            "c1=cancelled/abandoned d1=cancelled/abandoned f1=failed/abandoned f2=failed/abandoned "
            "k1=cancelled/abandoned w1=cancelled/cleaned x1=done/abandoned");
  EXPECT_EQ(Scalar("SELECT group_concat(task_id || attempt_no || '@' || updated_at) FROM task_attempts WHERE "
                   "task_id = 'k' OR (task_id = 'f' AND attempt_no = 1)"),
            untouched);
  // Only open threads are cancelled. The thread of "x" stays "done", and that of "k" was cancelled
  // before the call.
  for (const auto& [thread, status] : std::vector<std::pair<std::string, std::string>>{
           {thr_d, "cancelled"}, {thr_c, "cancelled"}, {thr_x, "done"}, {thr_k, "cancelled"}, {thr_w, "cancelled"}}) {
    EXPECT_EQ(Scalar("SELECT status FROM threads WHERE thread_id = '" + thread + "'"), status) << thread;
  }
  EXPECT_EQ(Scalar("SELECT released_at FROM leases WHERE thread_id = '" + thr_c + "'"), now);
  // One control message per closed thread, to the thread's worker.
  EXPECT_EQ(std::stoi(Scalar("SELECT count(*) FROM messages WHERE kind = 'control'")) - std::stoi(controls_before), 3);
  // Joining through latest_message_id also proves that each closed thread now points to its
  // control message, not merely that such a message exists.
  EXPECT_EQ(Scalar("SELECT group_concat(line, ' ') FROM (SELECT t.task_id || ':' || m.from_agent || '>' || "
                   "m.to_agent || ':' || m.summary || '/' || m.body AS line FROM messages m JOIN threads t ON "
                   "t.latest_message_id = m.message_id WHERE m.kind = 'control' AND m.created_at = '" +
                   now + "' ORDER BY t.task_id)"),
            "c:vantry>w1:scope cut/scope cut d:vantry>w1:scope cut/scope cut w:vantry>w3:scope cut/scope cut");

  // Tasks are handled one after another, each closing its thread before its own event. "p", "x"
  // and "f" have no open thread and so no "thread_cancelled". The run's event comes last, with an
  // empty task id.
  EXPECT_EQ(EventsAfter(cursor),
            "task_cancelled:p thread_cancelled:d task_cancelled:d thread_cancelled:c task_cancelled:c "
            "task_cancelled:x task_cancelled:f thread_cancelled:w task_cancelled:w run_cancelled:");
  // DISTINCT folds the six events into one line only if they all agree. quote() would print NULL
  // for a missing id, so the four quote marks mean that both ids are stored as empty strings.
  EXPECT_EQ(Scalar("SELECT group_concat(DISTINCT source || '|' || summary || '|' || payload_json || '|' || "
                   "quote(thread_id) || quote(message_id)) FROM events WHERE event_id > " +
                   cursor + " AND event_type = 'task_cancelled'"),
            R"(vantry|scope cut|{"reason":"scope cut"}|'''')");
  // An empty "task_id" in the payload is how the event says that the whole run was cancelled.
  EXPECT_EQ(Scalar("SELECT source || '|' || run_id || '|' || task_id || '|' || summary || '|' || payload_json "
                   "FROM events WHERE event_type = 'run_cancelled'"),
            R"(vantry|r||scope cut|{"reason":"scope cut","task_id":""})");
  EXPECT_EQ(Scalar("SELECT count(DISTINCT created_at) FROM events WHERE event_id > " + cursor), "1");
}

TEST_F(RecoveryTest, CancellingOneTaskUsesTheDefaultTextsAndTouchesNothingElse) {
  MakeRun({"a", "b", "c"});
  std::string thr_a = Dispatch("a");
  SetLatest("a", "running", "running", "claimed", "active");
  Lease(thr_a, "w1");
  Dispatch("b");
  SetLatest("b", "done", "done", "done", "completed");
  std::string cursor = MaxEvent();
  VantryStore vs(db_);

  // The empty reason makes the store choose its default texts, which are checked below.
  auto res = vs.Cancel({"r", "a", ""});
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->cancelled_tasks.size(), 1u);
  EXPECT_EQ(res->run.status, "ready");  // b done, c ready, a cancelled
  EXPECT_EQ(Scalar("SELECT group_concat(task_id || '=' || status, ' ') FROM tasks"), "a=cancelled b=done c=ready");
  EXPECT_EQ(Scalar("SELECT summary || '/' || body FROM messages WHERE kind = 'control'"),
            "task cancelled/task cancelled");
  EXPECT_EQ(Scalar("SELECT count(*) FROM leases WHERE released_at IS NULL"), "0");
  // The defaults differ by event. The task's payload repeats the default "task cancelled", while
  // the run's payload keeps the reason empty and only its summary becomes "run cancelled". That
  // event is written even for a single task, which it names in "task_id".
  EXPECT_EQ(Scalar("SELECT group_concat(event_type || '|' || summary || '|' || payload_json, ' ') FROM "
                   "(SELECT * FROM events WHERE event_id > " +
                   cursor + " ORDER BY event_id)"),
            R"(thread_cancelled|task cancelled|{} task_cancelled|task cancelled|{"reason":"task cancelled"} )"
            R"(run_cancelled|run cancelled|{"reason":"","task_id":"a"})");

  // A done task can be cancelled; its attempt keeps "done".
  ASSERT_TRUE(vs.Cancel({"r", "b", "not needed"}));
  EXPECT_EQ(Scalar("SELECT status || '/' || workspace_status FROM task_attempts WHERE task_id = 'b'"),
            "done/abandoned");
  EXPECT_EQ(Scalar("SELECT status FROM threads WHERE task_id = 'b'"), "done");

  // These cases build on the two cancels above, which left "a" and "b" cancelled. The padded " b "
  // shows that the task id is trimmed before the lookup, since the message names "b".
  struct Case {
    CancelControlInput input;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {{"r", "a", ""}, ErrorKind::InvalidState, "invalid state: task a is already cancelled"},
      {{"r", " b ", "again"}, ErrorKind::InvalidState, "invalid state: task b is already cancelled"},
      {{"r", "zz", ""}, ErrorKind::TaskNotFound, "task not found: r/zz"},
      {{"zz", "", ""}, ErrorKind::RunNotFound, "run not found: zz"},
      {{" ", "a", ""}, ErrorKind::InvalidInput, "invalid input: run id is required"},
  };
  const std::string before = Footprint();
  for (const auto& c : cases) {
    auto err = vs.Cancel(c.input);
    ASSERT_FALSE(err) << c.message;
    EXPECT_EQ(err.error().kind, c.kind);
    EXPECT_EQ(err.error().message, c.message);
  }
  EXPECT_EQ(Footprint(), before);
}

TEST_F(RecoveryTest, CancellingARunWithNothingLeftStillRecordsTheCancel) {
  VantryStore vs(db_);
  ASSERT_TRUE(vs.CreateRun({.run_id = "r", .goal = "goal"}));
  // A run without tasks has nothing to cancel, yet the call succeeds and the run itself becomes
  // "cancelled".
  auto empty = vs.Cancel({"r", "", ""});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->cancelled_tasks.empty());
  EXPECT_EQ(empty->run.status, "cancelled");
  EXPECT_EQ(Scalar("SELECT status FROM runs"), "cancelled");

  // The cancelled run still accepts a new task. Cancelling that one task brings the run back to
  // "cancelled", as it has no other.
  ASSERT_TRUE(vs.AddTask({.run_id = "r", .task_id = "a", .title = "Title a", .default_to = "w1"}));
  ASSERT_TRUE(vs.Cancel({"r", "a", ""}));
  // Cancelling a whole run again is allowed and returns no tasks, whereas naming a single task
  // that is already cancelled is an error.
  auto again = vs.Cancel({"r", "", "twice"});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->cancelled_tasks.empty());
  EXPECT_EQ(again->run.status, "cancelled");
  // All three calls leave a run event. The first two gave no reason and share the default summary;
  // the third shows its own.
  EXPECT_EQ(Scalar("SELECT group_concat(summary, ',') FROM events WHERE event_type = 'run_cancelled'"),
            "run cancelled,run cancelled,twice");
  EXPECT_EQ(Scalar("SELECT count(*) FROM task_attempts"), "0");
}

TEST_F(RecoveryTest, ACancelThatFailsPartWayLeavesEveryTaskAsItWas) {
  // The first trigger fires on "c", the last task, when "a" and "b" have already been handled, and
  // the second only after all three. Both need earlier writes rolled back. The remaining ones fail
  // a plain update, each with the message of its own step.
  struct Case {
    std::string trigger, message;
  } cases[] = {
      {"BEFORE INSERT ON events WHEN NEW.event_type = 'task_cancelled' AND NEW.task_id = 'c'", "insert event: boom"},
      {"BEFORE INSERT ON events WHEN NEW.event_type = 'run_cancelled'", "insert event: boom"},
      {"BEFORE UPDATE ON tasks", "update cancelled task: boom"},
      {"BEFORE UPDATE ON task_attempts", "update cancelled attempt: boom"},
      {"BEFORE UPDATE ON runs", "update run aggregate status: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    Reset();
    MakeRun({"a", "b", "c"});
    // Each task gets an open thread and a held lease, so a partial cancel would show up as fewer
    // open leases, extra messages or changed statuses.
    for (const std::string t : {"a", "b", "c"}) {
      std::string thread = Dispatch(t);
      SetLatest(t, "running", "running", "claimed", "active");
      Lease(thread, "w1");
    }
    Exec("CREATE TRIGGER boom " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'boom'); END");
    const std::string before = Footprint();
    VantryStore vs(db_);
    auto res = vs.Cancel({"r", "", ""});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, c.message);
    EXPECT_EQ(Footprint(), before);
  }
}

// --- cleanup bookkeeping ---------------------------------------------------------------

TEST_F(RecoveryTest, CleanupCandidatesFollowTheFilters) {
  VantryStore vs(db_);
  ASSERT_TRUE(vs.CreateRun({.run_id = "r", .goal = "goal"}));
  ASSERT_TRUE(vs.CreateRun({.run_id = "other", .goal = "goal"}));
  // The attempts go in without task rows, so the listing has to work from task_attempts alone.
  // They are inserted out of order to show that the result is sorted. Attempts without a path,
  // without a workspace status or already cleaned can never match, and "other" has an attempt "a1"
  // of its own that must stay out of run "r".
  Exec(R"(INSERT INTO task_attempts (run_id, task_id, attempt_no, assigned_to, thread_id, worktree_path,
            workspace_status, status, created_at, updated_at) VALUES
          ('r', 'b', 1, 'w', 't', '/w/r/b/attempt-1', 'created', 'dispatched', 'x', 'x'),
          ('r', 'a', 2, 'w', 't', '/w/r/a/attempt-2', 'abandoned', 'failed', 'x', 'x'),
          ('r', 'a', 1, 'w', 't', '/w/r/a/attempt-1', 'completed', 'failed', 'x', 'x'),
          ('r', 'a', 3, 'w', 't', '/w/r/a/attempt-3', 'active', 'running', 'x', 'x'),
          ('r', 'a', 4, 'w', 't', '/w/r/a/attempt-4', 'cleaned', 'done', 'x', 'x'),
          ('r', 'b', 2, 'w', 't', '', 'completed', 'done', 'x', 'x'),
          ('r', 'b', 3, 'w', 't', NULL, 'completed', 'done', 'x', 'x'),
          ('r', 'b', 4, 'w', 't', '/w/r/b/attempt-4', NULL, 'done', 'x', 'x'),
          ('other', 'a', 1, 'w', 't', '/w/other/a/attempt-1', 'completed', 'done', 'x', 'x'))");
  // Attempt 0 means no particular attempt. Finished takes completed and abandoned workspaces; Any
  // adds created and active ones, here "b1" and "a3". A named task or attempt narrows the list
  // even with AllFinished, so "a" with 2 gives just "a2".
  struct Case {
    std::string task;
    int64_t attempt;
    CleanupSelection selection;
    CleanupRemoval removal;
    std::string found;  // "" when nothing matches
  } cases[] = {
      {"", 0, CleanupSelection::AllFinished, CleanupRemoval::Finished, "a1 a2"},
      {"a", 0, CleanupSelection::Named, CleanupRemoval::Finished, "a1 a2"},
      {" a ", 2, CleanupSelection::Named, CleanupRemoval::Finished, "a2"},
      {"a", 2, CleanupSelection::AllFinished, CleanupRemoval::Finished, "a2"},
      {"a", 3, CleanupSelection::Named, CleanupRemoval::Finished, ""},
      {"a", 3, CleanupSelection::Named, CleanupRemoval::Any, "a3"},
      {"a", 4, CleanupSelection::Named, CleanupRemoval::Any, ""},
      {"a", 0, CleanupSelection::Named, CleanupRemoval::Any, "a1 a2 a3"},
      {"", 0, CleanupSelection::AllFinished, CleanupRemoval::Any, "a1 a2 a3 b1"},
      {"b", 0, CleanupSelection::Named, CleanupRemoval::Finished, ""},
      {"b", 0, CleanupSelection::Named, CleanupRemoval::Any, "b1"},
      {"zz", 0, CleanupSelection::Named, CleanupRemoval::Any, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task + " " + std::to_string(c.attempt) + " " + std::to_string(int(c.selection)) + " " +
                 std::to_string(int(c.removal)));
    auto res = vs.ListCleanupCandidates({"r", c.task, c.attempt, c.selection, c.removal});
    if (c.found.empty()) {
      ASSERT_FALSE(res);
      // Finding nothing is an error of its own kind rather than an empty list, so there is no list
      // to compare for these cases.
      EXPECT_EQ(res.error().kind, ErrorKind::NoMatchingWork);
      EXPECT_EQ(res.error().Shown(), "no cleanup candidates matched the requested filters");
      continue;
    }
    ASSERT_TRUE(res) << res.error().message;
    std::string found;
    for (const auto& a : *res) found += (found.empty() ? "" : " ") + a.task_id + std::to_string(a.attempt_no);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ((*res)[0].run_id, "r");
  }

  // An attempt number without a task is refused under both selections. Named with neither is
  // refused as well, so a forgotten filter does not widen to the whole run. A blank task counts as
  // none.
  struct Bad {
    std::string run, task;
    int64_t attempt;
    CleanupSelection selection;
    ErrorKind kind;
    std::string message;
  } bad[] = {
      {" ", "a", 0, CleanupSelection::AllFinished, ErrorKind::InvalidInput, "invalid input: run id is required"},
      {"r", "", 2, CleanupSelection::AllFinished, ErrorKind::InvalidInput,
       "invalid input: task id is required when attempt is specified"},
      {"r", " ", 1, CleanupSelection::Named, ErrorKind::InvalidInput,
       "invalid input: task id is required when attempt is specified"},
      {"r", " ", 0, CleanupSelection::Named, ErrorKind::InvalidInput,
       "invalid input: specify --task, --attempt, or --all-completed"},
      {"zz", "", 0, CleanupSelection::AllFinished, ErrorKind::RunNotFound, "run not found: zz"},
  };
  for (const auto& b : bad) {
    auto res = vs.ListCleanupCandidates({b.run, b.task, b.attempt, b.selection, CleanupRemoval::Any});
    ASSERT_FALSE(res) << b.message;
    EXPECT_EQ(res.error().kind, b.kind);
    EXPECT_EQ(res.error().message, b.message);
  }
}

TEST_F(RecoveryTest, MarkingAttemptsCleanedWritesOneEventEachAndChangesNothingElse) {
  MakeRun({"a", "b"});
  std::string thr_a = Dispatch("a");
  std::string thr_b = Dispatch("b");
  SetLatest("a", "done", "done", "done", "completed");
  SetLatest("b", "failed", "failed", "failed", "abandoned");
  // The tasks were dispatched without a workspace, and the listing skips attempts without a path,
  // so paths are filled in here. The task id is joined in by SQL: "a" gets "/w/r/a/attempt-1".
  Exec(
      "UPDATE task_attempts SET branch_name = 'vantry/r/' || task_id || '/attempt-1', "
      "worktree_path = '/w/r/' || task_id || '/attempt-1'");
  VantryStore vs(db_);
  // Kept as query text because it runs twice. Unlike Footprint it includes updated_at of the tasks
  // and the run, so an update that leaves the status alone is noticed too.
  const std::string tasks_and_run =
      "SELECT (SELECT group_concat(status || updated_at) FROM tasks) || (SELECT status || updated_at FROM runs)";
  const std::string before = Scalar(tasks_and_run);
  std::string cursor = MaxEvent();

  // Nothing to mark: nothing written.
  std::string footprint = Footprint();
  auto none = vs.MarkAttemptsCleaned({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Footprint(), footprint);

  // A failure on the second attempt leaves the first unmarked too.
  Exec("CREATE TRIGGER boom BEFORE INSERT ON events WHEN NEW.task_id = 'b' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // The list comes back with "a" before "b", so the trigger on "b" strikes after "a" was handled.
  // The same list is used again for the call that succeeds.
  auto candidates = vs.ListCleanupCandidates({"r", "", 0, CleanupSelection::AllFinished, CleanupRemoval::Finished});
  ASSERT_TRUE(candidates);
  auto failed = vs.MarkAttemptsCleaned(*candidates);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "insert event: boom");
  EXPECT_EQ(Footprint(), footprint);
  // The trigger must go before the next call, which writes an event for "b" as well.
  Exec("DROP TRIGGER boom");

  auto marked = vs.MarkAttemptsCleaned(*candidates);
  ASSERT_TRUE(marked) << marked.error().message;
  ASSERT_EQ(marked->size(), 2u);
  const std::string now = FormatTime((*marked)[0].updated_at);
  for (const auto& a : *marked) {
    EXPECT_EQ(a.workspace_status, "cleaned");
    EXPECT_EQ(FormatTime(a.updated_at), now);
  }
  // Only the workspace status and the time change. Branch and path stay on record after the
  // cleanup, and the attempts keep "done" and "failed".
  EXPECT_EQ(Scalar("SELECT group_concat(task_id || '=' || status || '/' || workspace_status || '/' || branch_name || "
                   "'/' || worktree_path || '@' || updated_at, ' ') FROM task_attempts"),
            "a=done/cleaned/vantry/r/a/attempt-1//w/r/a/attempt-1@" + now +
                " b=failed/cleaned/vantry/r/b/attempt-1//w/r/b/attempt-1@" + now);
  EXPECT_EQ(Scalar(tasks_and_run), before);
  // The cursor predates the failed call, so exactly two lines here also show that its event for
  // "a" was rolled back. Each event names the attempt's thread but no message, stored as an empty
  // string.
  EXPECT_EQ(Scalar("SELECT group_concat(source || '|' || event_type || '|' || run_id || '|' || task_id || '|' || "
                   "thread_id || '|' || quote(message_id) || '|' || summary || '|' || payload_json || "
                   "'|' || created_at, '\n') FROM (SELECT * FROM events WHERE event_id > " +
                   cursor + " ORDER BY event_id)"),
            "vantry|workspace_cleaned|r|a|" + thr_a + "|''|cleaned workspace for r/a attempt 1|" +
                R"({"attempt_no":1,"worktree_path":"/w/r/a/attempt-1"}|)" + now + "\n" +
                "vantry|workspace_cleaned|r|b|" + thr_b + "|''|cleaned workspace for r/b attempt 1|" +
                R"({"attempt_no":1,"worktree_path":"/w/r/b/attempt-1"}|)" + now);
}

}  // namespace
}  // namespace store
