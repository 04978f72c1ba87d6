// Stalled tasks and their rescue, on a real database: which open attempts
// count as abandoned and why, what a rescue writes (and, on failure, does
// not), who gets the new attempt, and what a late worker is told.
#include <gtest/gtest.h>

#include "base/time.h"
#include "store/inbox/inbox_store.h"
#include "store/store_test_fixture.h"
#include "store/vantry/vantry_store.h"

namespace store {
namespace {

using std::chrono::seconds;

class StalledTest : public StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    ASSERT_TRUE(VantryStore(db_).CreateRun({.run_id = "r", .goal = "goal", .summary = ""}));
  }

  // Adds the task and dispatches it to `agent`; returns its thread.
  std::string Dispatched(const std::string& task, const std::string& agent = "w1") {
    VantryStore vs(db_);
    EXPECT_TRUE(vs.AddTask({.run_id = "r", .task_id = task, .title = "Title " + task}));
    auto d = vs.DispatchTask({.run_id = "r", .task_id = task, .to_agent = agent, .base_ref = "main"});
    EXPECT_TRUE(d) << d.error().message;
    return d ? d->thread.thread_id : "";
  }

  // `offset` seconds from now (negative: ago) in the stored form, quoted for SQL.
  static std::string At(int64_t offset) {
    return std::string("'").append(FormatTime(NowUtc().AddSeconds(offset))).append("'");
  }

  // The thread of `task` in `status`, its attempt dispatched `ago` seconds
  // ago, and a lease row from `lease_sql` (values after thread_id), if any.
  void Shape(const std::string& task, const std::string& status, int64_t ago, const std::string& lease_sql) {
    const std::string thread = "(SELECT thread_id FROM task_attempts WHERE task_id = '" + task + "')";
    Exec("UPDATE threads SET status = '" + status + "' WHERE thread_id = " + thread);
    Exec("UPDATE task_attempts SET created_at = " + At(-ago) + " WHERE task_id = '" + task + "'");
    if (!lease_sql.empty()) Exec("INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at) SELECT " + thread + ", " + lease_sql);
  }

  std::string Footprint() {
    return Scalar(
        "SELECT (SELECT count(*) FROM threads) || '/' || (SELECT count(*) FROM messages) || '/' || "
        "(SELECT count(*) FROM task_attempts) || '/' || (SELECT count(*) FROM events) || '/' || "
        "(SELECT group_concat(status) FROM threads) || '/' || (SELECT group_concat(status) FROM task_attempts) || '/' "
        "|| (SELECT count(*) FROM leases WHERE released_at IS NOT NULL)");
  }
};

// Every way an open attempt can be left alone, and the ways it is not.
TEST_F(StalledTest, OpenAttemptsWithNobodyOnThemAreStalledLongestFirst) {
  struct Case {
    std::string task, thread_status;
    int64_t dispatched_ago;
    std::string lease;   // the lease row after thread_id; "" for none
    std::string reason;  // how the expected reason starts (its time follows); "" when not stalled
  } cases[] = {
      {"pending_old", "pending", 1200, "", "not claimed since "},
      {"pending_new", "pending", 60, "", ""},
      {"claimed_expired", "claimed", 900, "'w1', 'lease_1', " + At(-900) + ", " + At(-30) + ", NULL",
       "lease expired at "},
      {"working", "in_progress", 900, "'w1', 'lease_2', " + At(-900) + ", " + At(600) + ", NULL", ""},
      {"blocked_expired", "blocked", 900, "'w1', 'lease_3', " + At(-900) + ", " + At(-300) + ", NULL",
       "lease expired at "},
      {"claimed_released", "claimed", 900, "'w1', 'lease_4', " + At(-900) + ", " + At(600) + ", " + At(-100),
       "lease released at "},
      {"claimed_unleased", "in_progress", 900, "", "no lease since "},
      {"finished", "done", 1200, "", ""},
  };
  for (const auto& c : cases) {
    Dispatched(c.task);
    Shape(c.task, c.thread_status, c.dispatched_ago, c.lease);
  }
  VantryStore vs(db_);
  auto stalled = vs.ListStalledTasks({"r", "", kDefaultStalledAfter});
  ASSERT_TRUE(stalled) << stalled.error().message;
  std::vector<std::string> order;
  for (const auto& s : *stalled) {
    order.push_back(s.task.task_id);
    for (const auto& c : cases) {
      if (c.task != s.task.task_id) continue;
      ASSERT_FALSE(c.reason.empty()) << c.task;
      EXPECT_EQ(s.reason, c.reason + FormatTime(s.since));
    }
    EXPECT_EQ(s.attempt.task_id, s.task.task_id);
    EXPECT_EQ(s.thread.thread_id, s.attempt.thread_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"pending_old", "blocked_expired", "claimed_released", "claimed_expired",
                                             "claimed_unleased"}));

  // A shorter limit takes in the younger pending attempt too.
  auto younger = vs.ListStalledTasks({"r", "", seconds(30)});
  ASSERT_TRUE(younger);
  EXPECT_EQ(younger->size(), 6u);

  struct Refusal {
    StalledInput input;
    std::string message;
  } refusals[] = {
      {{"r", "working", kDefaultStalledAfter}, "task working is not stalled"},
      {{"r", "ghost", kDefaultStalledAfter}, "task not found: r/ghost"},
      {{"nope", "", kDefaultStalledAfter}, "run not found: nope"},
      {{" ", "", kDefaultStalledAfter}, "invalid input: run id is required"},
      {{"r", "", seconds(-1)}, "invalid input: older-than must not be negative"},
  };
  for (const auto& r : refusals) {
    auto listed = vs.ListStalledTasks(r.input);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().shown.empty() ? listed.error().message : listed.error().shown, r.message);
  }
  Exec("UPDATE threads SET status = 'done'");
  auto none = vs.ListStalledTasks({"r", "", kDefaultStalledAfter});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::NoMatchingWork));
  EXPECT_EQ(none.error().shown, "no stalled tasks");
}

// The new attempt goes to --to, else to the previous worker, else to the
// task's default; the old thread and attempt are closed as a reassign would
// close them; a late worker is told what happened.
TEST_F(StalledTest, RescueClosesTheOldAttemptAndDispatchesANewOne) {
  const std::string thread_a = Dispatched("a");
  Shape("a", "in_progress", 900, "'w1', 'lease_a', " + At(-900) + ", " + At(-60) + ", NULL");
  Exec(
      "UPDATE task_attempts SET branch_name = 'vantry/r/a/attempt-1', workspace_status = 'active',"
      " base_ref = NULL, base_commit = 'c0ffee' WHERE task_id = 'a'");
  const std::string thread_b = Dispatched("b");
  Shape("b", "pending", 1200, "");
  Dispatched("c");
  Shape("c", "pending", 1200, "");
  Exec("UPDATE tasks SET default_to = 'fallback' WHERE task_id = 'c'");
  Exec("UPDATE task_attempts SET assigned_to = '' WHERE task_id = 'c'");
  const std::string expired = Scalar("SELECT expires_at FROM leases");
  const std::string cursor = Scalar("SELECT max(event_id) FROM events");

  VantryStore vs(db_);
  RescueInput only_a;
  only_a.run_id = "r";
  only_a.task_id = "a";
  only_a.to_agent = " w9 ";
  auto first = vs.RescueTasks(only_a);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 1u);
  const RescuedTask& a = first->front();
  EXPECT_EQ(a.reason, "lease expired at " + expired);
  EXPECT_EQ(a.attempt.attempt_no, 2);
  EXPECT_EQ(a.attempt.assigned_to, "w9");
  EXPECT_EQ(a.attempt.base_ref, "c0ffee");             // the previous base commit, without a ref
  EXPECT_EQ(a.previous_attempt.status, "dispatched");  // as it was read
  EXPECT_EQ(a.task.status, "dispatched");
  EXPECT_EQ(a.message.body, "Rescued from attempt 1 (lease expired at " + expired +
                                "). Its branch vantry/r/a/attempt-1 keeps what the previous worker committed.");

  EXPECT_EQ(Scalar("SELECT group_concat(event_type, ' ') FROM (SELECT event_type FROM events WHERE event_id > " +
                   cursor + " ORDER BY event_id)"),
            "thread_cancelled thread_created task_dispatched task_rescued");
  EXPECT_EQ(Scalar("SELECT summary || ' ' || payload_json FROM events WHERE event_type = 'task_rescued'"),
            "lease expired at " + expired + R"( {"attempt_no":2,"from_agent":"w1","note":"",)" +
                R"("previous_attempt_no":1,"previous_branch":"vantry/r/a/attempt-1","previous_thread_id":")" +
                thread_a + R"(","reason":"lease expired at )" + expired + R"(","thread_id":")" + a.thread.thread_id +
                R"(","to_agent":"w9"})");
  EXPECT_EQ(Scalar("SELECT status || ' ' || (SELECT kind || ':' || from_agent || ':' || to_agent || ':' || summary "
                   "FROM messages WHERE message_id = latest_message_id) FROM threads WHERE thread_id = '" +
                   thread_a + "'"),
            "cancelled control:vantry:w1:task rescued: lease expired at " + expired);
  EXPECT_EQ(Scalar("SELECT released_at IS NOT NULL FROM leases"), "1");
  EXPECT_EQ(Scalar("SELECT group_concat(attempt_no || ':' || status || ':' || coalesce(workspace_status, '-'), ' ') "
                   "FROM task_attempts WHERE task_id = 'a'"),
            "1:cancelled:abandoned 2:dispatched:-");

  // The worker that comes back late learns why it cannot go on.
  InboxStore inbox(db_);
  auto late = inbox.UpdateThreadStatus({thread_a, "w1", "in_progress", "back", "", "", {}});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::InvalidState));
  EXPECT_EQ(late.error().message, "invalid state: thread " + thread_a +
                                      " is already terminal: its task was rescued by vantry (lease expired at " +
                                      expired + ") and continues as attempt 2; your branch vantry/r/a/attempt-1 stays");

  // Without --to: b goes back to its previous worker, c (whose previous
  // attempt names nobody) to the task's default. The note reaches both the
  // old and the new thread.
  RescueInput rest;
  rest.run_id = "r";
  rest.reason = "worker w1 is gone";
  auto second = vs.RescueTasks(rest);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].task.task_id + ">" + (*second)[0].attempt.assigned_to + " " + (*second)[1].task.task_id + ">" +
                (*second)[1].attempt.assigned_to,
            "b>w1 c>fallback");
  EXPECT_EQ(Scalar("SELECT summary FROM messages WHERE message_id = (SELECT latest_message_id FROM threads WHERE "
                   "thread_id = '" +
                   thread_b + "')"),
            "worker w1 is gone");
  EXPECT_EQ((*second)[0].message.body.substr((*second)[0].message.body.find('\n') + 1), "worker w1 is gone");
  auto late_b = inbox.CompleteThread({thread_b, "w1", "done", "", "", false, {}});
  ASSERT_FALSE(late_b);
  EXPECT_EQ(late_b.error().message, "invalid state: thread " + thread_b +
                                        " is already terminal: its task was rescued by vantry (" + (*second)[0].reason +
                                        ") and continues as attempt 2");
  EXPECT_EQ(Scalar("SELECT status FROM runs"), "running");

  // The new attempts are fresh: nothing is stalled any more.
  auto again = vs.RescueTasks(rest);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().shown, "no stalled tasks");
}

// Only a rescue's own closing message tells where the task went on: a
// thread cancelled by the leader, or a look-alike message with a malformed
// payload, says only who cancelled it and why.
TEST_F(StalledTest, OnlyARescueAddsToTheTerminalThreadRefusal) {
  const std::string thread_a = Dispatched("a");
  const std::string thread_b = Dispatched("b");
  VantryStore vs(db_);
  ASSERT_TRUE(vs.Cancel({"r", "a", "stop"}));
  InboxStore inbox(db_);
  auto cancelled = inbox.UpdateThreadStatus({thread_a, "w1", "in_progress", "back", "", "", {}});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message,
            "invalid state: thread " + thread_a + " is already terminal: it was cancelled by vantry (stop)");

  ASSERT_TRUE(inbox.Send({thread_b,
                          "",
                          "",
                          "",
                          "vantry",
                          "w1",
                          "control",
                          "look-alike",
                          "",
                          R"({"rescued":"yes","new_attempt_no":"two"})",
                          "",
                          {}}));
  Exec("UPDATE threads SET status = 'cancelled' WHERE thread_id = '" + thread_b + "'");
  auto forged = inbox.UpdateThreadStatus({thread_b, "w1", "in_progress", "back", "", "", {}});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message,
            "invalid state: thread " + thread_b + " is already terminal: it was cancelled by vantry (look-alike)");
}

// Stalledness is decided again inside the rescue's transaction: a task
// whose worker turned up since the leader's listing is left alone.
TEST_F(StalledTest, RescueLeavesATaskThatIsNoLongerStalled) {
  const std::string thread_a = Dispatched("a");
  Dispatched("b");
  VantryStore vs(db_);
  auto listed = vs.ListStalledTasks({"r", "", seconds(0)});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);

  InboxStore inbox(db_);
  ASSERT_TRUE(inbox.ClaimThread(Context::Background(), {thread_a, "w1", 60}));
  RescueInput input;
  input.run_id = "r";
  input.older_than = seconds(0);
  auto rescued = vs.RescueTasks(input);
  ASSERT_TRUE(rescued) << rescued.error().message;
  ASSERT_EQ(rescued->size(), 1u);
  EXPECT_EQ(rescued->front().task.task_id, "b");
  EXPECT_EQ(Scalar("SELECT status FROM threads WHERE thread_id = '" + thread_a + "'"), "claimed");
  EXPECT_EQ(Scalar("SELECT group_concat(task_id || ':' || latest_attempt_no, ' ') FROM tasks"), "a:1 b:2");

  input.task_id = "a";
  auto named = vs.RescueTasks(input);
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().Is(ErrorKind::NoMatchingWork));
  EXPECT_EQ(named.error().shown, "task a is not stalled");
}

// The new attempts are prepared with no transaction open (the preparer
// below writes through the same connection, which would fail inside one),
// and stalledness is decided again when they are recorded: a task whose
// worker turned up meanwhile keeps its attempt, and the workspace prepared
// for it is undone, after the others are recorded or when nothing is left
// to rescue.
TEST_F(StalledTest, ATaskWhoseWorkerTurnsUpWhileItIsPreparedKeepsItsAttempt) {
  const std::string thread_a = Dispatched("a");
  Dispatched("b");
  Shape("a", "pending", 1200, "");
  Shape("b", "pending", 1200, "");
  InboxStore inbox(db_);
  std::string turns_up = thread_a;  // the thread whose worker claims it while it is prepared
  std::vector<std::string> listed, prepared, cleaned;
  RescueInput input;
  input.run_id = "r";
  input.before_preparing = [&](const std::vector<StalledTask>& stalled) -> Status {
    EXPECT_TRUE(prepared.empty());
    for (const auto& s : stalled) listed.push_back(s.task.task_id);
    return {};
  };
  input.prepare_workspace_for = [&](const Task&, const TaskAttempt& previous) -> DispatchWorkspacePreparer {
    return [&, thread = previous.thread_id](const Task& t, int64_t n) -> Result<PreparedWorkspace> {
      if (thread == turns_up) {
        auto claimed = inbox.ClaimThread(Context::Background(), {thread, "w1", 600});
        EXPECT_TRUE(claimed) << claimed.error().message;
      }
      prepared.push_back(t.task_id + "/" + std::to_string(n));
      return PreparedWorkspace{{"main", "c0ffee", "vantry/r/" + t.task_id, "/w/" + t.task_id, "created"},
                               [&cleaned, id = t.task_id] { cleaned.push_back(id); }};
    };
  };
  VantryStore vs(db_);
  auto rescued = vs.RescueTasks(input);
  ASSERT_TRUE(rescued) << rescued.error().message;
  ASSERT_EQ(rescued->size(), 1u);
  EXPECT_EQ(rescued->front().task.task_id, "b");
  EXPECT_EQ(rescued->front().attempt.worktree_path, "/w/b");
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(prepared, (std::vector<std::string>{"a/2", "b/2"}));
  EXPECT_EQ(cleaned, (std::vector<std::string>{"a"}));
  EXPECT_EQ(Scalar("SELECT status FROM threads WHERE thread_id = '" + thread_a + "'"), "claimed");
  EXPECT_EQ(Scalar("SELECT group_concat(task_id || ':' || latest_attempt_no, ' ') FROM tasks"), "a:1 b:2");

  // The one task named recovers while it is prepared: nothing to rescue,
  // nothing written but the worker's claim, and its workspace undone.
  turns_up = rescued->front().thread.thread_id;
  input.task_id = "b";
  input.older_than = seconds(0);
  listed.clear();
  prepared.clear();
  cleaned.clear();
  auto none = vs.RescueTasks(input);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::NoMatchingWork));
  EXPECT_EQ(none.error().shown, "task b is not stalled");
  EXPECT_EQ(prepared, (std::vector<std::string>{"b/3"}));
  EXPECT_EQ(cleaned, (std::vector<std::string>{"b"}));
  EXPECT_EQ(Scalar("SELECT group_concat(task_id || ':' || latest_attempt_no, ' ') FROM tasks"), "a:1 b:2");
  EXPECT_EQ(Scalar("SELECT status FROM threads WHERE thread_id = '" + turns_up + "'"), "claimed");
}

// One transaction for all rescued tasks: any failure writes nothing and
// removes every workspace prepared so far, exactly once each.
TEST_F(StalledTest, AFailedRescueWritesNothingAndRemovesPreparedWorkspaces) {
  for (const std::string task : {"a", "b"}) {
    Dispatched(task);
    Shape(task, "pending", 1200, "");
  }
  struct Case {
    std::string name, setup, fail_task, message;
  } cases[] = {
      {"preparer of the second task", "", "b", "invalid input: base-ref must resolve to a commit"},
      {"event of the second task",
       "CREATE TRIGGER boom BEFORE INSERT ON events WHEN NEW.event_type = 'task_rescued' AND NEW.task_id = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'no events'); END",
       "", "insert event: no events"},
      {"run status", "CREATE TRIGGER boom BEFORE UPDATE ON runs BEGIN SELECT RAISE(ABORT, 'no runs'); END", "",
       "update run aggregate status: no runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) Exec(c.setup);
    const std::string before = Footprint();
    std::vector<std::string> prepared, cleaned;
    RescueInput input;
    input.run_id = "r";
    input.prepare_workspace_for = [&](const Task& task, const TaskAttempt& previous) -> DispatchWorkspacePreparer {
      EXPECT_EQ(previous.attempt_no, 1);
      return [&, fail = task.task_id == c.fail_task](const Task& t, int64_t n) -> Result<PreparedWorkspace> {
        if (fail) return Fail(KindError(ErrorKind::InvalidInput, "base-ref must resolve to a commit"));
        prepared.push_back(t.task_id + "/" + std::to_string(n));
        return PreparedWorkspace{{"main", "c0ffee", "branch", "/w/" + t.task_id, "created"},
                                 [&cleaned, id = t.task_id] { cleaned.push_back(id); }};
      };
    };
    VantryStore vs(db_);
    auto rescued = vs.RescueTasks(input);
    ASSERT_FALSE(rescued);
    EXPECT_EQ(rescued.error().message, c.message);
    EXPECT_EQ(Footprint(), before);
    EXPECT_FALSE(prepared.empty());
    EXPECT_EQ(cleaned.size(), prepared.size());
    Exec("DROP TRIGGER IF EXISTS boom");
  }
}

}  // namespace
}  // namespace store
