/*
 * Runs the scheduler store against a real SQLite file and checks what it leaves in the tables,
 * next to plain tests of its JSON, normalising and run-status helpers. The database tests build a
 * run with MakeRun, drive it through VantryStore or the lower dispatch and readiness functions,
 * then read the rows back with Scalar. Exec changes rows behind the store's back, to stand for a
 * worker's progress or another process. Failure tests take a Footprint after their setup and
 * compare it after the refused call, so the setup must come first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/time.h"
#include "db/open.h"
#include "db/sqlite/sqlite.h"
#include "store/store_test_fixture.h"
#include "store/stored_json.h"
#include "store/vantry/blocked.h"
#include "store/vantry/dispatch.h"
#include "store/vantry/run_status.h"
#include "store/vantry/task_inputs.h"
#include "store/vantry/vantry_store.h"
#include "store/vantry/wait.h"

namespace store {
namespace {

// A scheduler database in a temporary file, removed afterwards.
class VantryDbTest : public StoreDbTest {
 protected:
  // A run "r" with the given tasks (no dependencies), all ready.
  void MakeRun(const std::vector<std::string>& tasks, const std::string& default_to = "w1") {
    // ASSERT_ macros need a function returning void, and a failed one leaves this helper but not
    // the test that called it. Later tests rely on the titles "Title a", "Title b" and on the
    // default worker w1.
    VantryStore vs(db_);
    ASSERT_TRUE(vs.CreateRun({.run_id = "r", .goal = "goal"}));
    for (const auto& t : tasks) {
      auto added = vs.AddTask({.run_id = "r", .task_id = t, .title = "Title " + t, .default_to = default_to});
      ASSERT_TRUE(added) << added.error().message;
    }
  }

  // Everything a dispatch writes, as counts.
  std::string Footprint() {
    // Equal strings before and after mean that no row was added and no task status moved; a
    // changed thread status would not show. With no tasks at all, group_concat gives NULL and so
    // does the whole expression, so use it after MakeRun.
    return Scalar(
        "SELECT (SELECT count(*) FROM threads) || '/' || (SELECT count(*) FROM messages) || '/' ||"
        " (SELECT count(*) FROM task_attempts) || '/' || (SELECT count(*) FROM events) || '/' ||"
        " (SELECT group_concat(status) FROM tasks)");
  }
};

// --- stored JSON -----------------------------------------------------------

TEST(MarshalJson, SortsKeysAndEscapesHtml) {
  // Keys go in as b, a, c, d and must come out sorted, so that equal maps give equal text whatever
  // the order of the setters.
  JsonMap m;
  m.Set("b", "x<y>&z\n\"q\"\u2028").SetInt("a", 3).SetBool("c", true).SetStrings("d", {"1", "<"});
  EXPECT_EQ(m.Marshal(), R"({"a":3,"b":"x\u003cy\u003e\u0026z\n\"q\"\u2028","c":true,"d":["1","\u003c"]})");
  JsonMap nested;
  nested.SetMap("z", m).Set("B", "upper sorts first");
  // Keys compare by byte, not alphabetically: "B" was set after "z" but sorts first, as upper-case
  // letters have lower codes. The first six characters are enough to show it.
  EXPECT_EQ(nested.Marshal().substr(0, 6), R"({"B":")");
  EXPECT_EQ(MarshalJson(std::vector<std::string>{}), "[]");
  EXPECT_EQ(EncodeJsonString(std::string("bad \xff byte")), R"("bad \ufffd byte")");
}

TEST(MarshalJson, DecodedValuesAreReencodedThroughDoubles) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"b": 1.50, "a": [1e3, "<x>"]})", R"({"a":[1000,"\u003cx\u003e"],"b":1.5})"},
      {"[0.1, 1e21, 1e20, 1e-7, 12345678901234567890]", "[0.1,1e+21,100000000000000000000,1e-7,12345678901234567000]"},
      {R"("\u00e9\u003c")", "\"\u00e9\\u003c\""},
      {"null", "null"},
      {R"({"k": {"z": false, "a": null}})", R"({"k":{"a":null,"z":false}})"},
      // Text that validation accepts but a strict decoder refuses: each
      // invalid byte and each unpaired surrogate escape reads as U+FFFD.
      {"[\"a\xff\xfe"
       "b\", \"\xe2\x82\"]",
       "[\"a\uFFFD\uFFFDb\",\"\uFFFD\uFFFD\"]"},
      {R"(["\ud800x", "\udc00\ud83d\ude00", "\ud800\ud800", "\\ud800"])",
       "[\"\uFFFDx\",\"\uFFFD\U0001F600\",\"\uFFFD\uFFFD\",\"\\\\ud800\"]"},
      {"{\"k\xff\": \"\\\"\\ud800\"}", "{\"k\uFFFD\":\"\\\"\uFFFD\"}"},
  };
  for (const auto& c : cases) {
    JsonMap m;
    ASSERT_TRUE(m.SetDecoded("v", c.in)) << c.in;
    EXPECT_EQ(m.Marshal(), R"({"v":)" + c.out + "}") << c.in;
  }
  // 1e400 is well-formed JSON but too large for a double, so it is refused like broken text. A
  // refused value must leave no key behind, hence the empty object.
  for (const char* bad : {"{bad", "", "1e400"}) {
    JsonMap m;
    EXPECT_FALSE(m.SetDecoded("v", bad)) << bad;
    EXPECT_EQ(m.Marshal(), "{}");
  }
}

TEST(Helpers, NormalisersAndPredicates) {
  struct JsonCase {
    std::string in;
    std::optional<std::string> out;  // none: invalid
  } json_cases[] = {
      {"", "[]"},         {"   \n", "[]"},        {" { \"a\" : [1, 2] } ", R"({"a":[1,2]})"},
      {"\"x\"", "\"x\""}, {"{bad", std::nullopt},
  };
  // Blank text takes the default passed as third argument, valid text is compacted, and the
  // refusal begins with the name passed first, so a caller can tell which input was wrong.
  for (const auto& c : json_cases) {
    auto got = ValidateAndNormalizeJsonDefault("acceptance-json", c.in, "[]");
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "invalid input: acceptance-json must be valid JSON");
      EXPECT_TRUE(got.error().Is(ErrorKind::InvalidInput));
    }
  }

  EXPECT_EQ(*NormalizePriority(""), "normal");
  EXPECT_EQ(*NormalizePriority("  high "), "high");
  EXPECT_EQ(*NormalizePriority("low"), "low");
  // Spaces are trimmed but letter case is not folded, so "HIGH" is refused where "  high " passes.
  EXPECT_EQ(NormalizePriority("HIGH").error().message, "invalid input: priority must be one of low, normal, high");

  EXPECT_FALSE(NullIfEmpty(" \t").has_value());
  EXPECT_EQ(*NullIfEmpty(" x "), " x ");

  // The summary is the first line that is not blank, trimmed; an answer with no such line falls
  // back to "task answer".
  EXPECT_EQ(SummarizeAnswer(""), "task answer");
  EXPECT_EQ(SummarizeAnswer(" \n\t "), "task answer");
  EXPECT_EQ(SummarizeAnswer("\n\n  use the cache  \nsecond line"), "use the cache");
  EXPECT_EQ(SummarizeAnswer("one line"), "one line");

  // Names are trimmed, blanks dropped and repeats removed in order of first appearance. When
  // nothing is left, as in the second check, the wait takes the four default types rather than
  // matching no event.
  EXPECT_EQ(NormalizeWaitEventTypes({" task_done", "", "task_failed ", "task_done"}),
            (std::vector<std::string>{"task_done", "task_failed"}));
  EXPECT_EQ(NormalizeWaitEventTypes({" ", ""}),
            (std::vector<std::string>{"task_ready", "task_blocked", "task_done", "task_failed"}));
}

TEST(Helpers, DeriveRunStatusFollowsPrecedence) {
  // The cases pin the order blocked, failed, running, ready, planned, done, cancelled. A
  // dispatched task counts as running, and one done task outweighs five cancelled ones. An unknown
  // status beside cancelled ones gives "active", the same answer as for a run with no tasks.
  struct Case {
    TaskCounts counts;
    std::string status;
  } cases[] = {
      {{}, "active"},
      {{{"done", 3}, {"blocked", 1}, {"failed", 1}}, "blocked"},
      {{{"failed", 1}, {"running", 2}}, "failed"},
      {{{"dispatched", 1}, {"ready", 2}}, "running"},
      {{{"ready", 1}, {"planned", 2}}, "ready"},
      {{{"planned", 1}, {"done", 2}}, "planned"},
      {{{"done", 1}, {"cancelled", 5}}, "done"},
      {{{"cancelled", 2}}, "cancelled"},
      {{{"cancelled", 2}, {"mystery", 1}}, "active"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveRunStatus(c.counts), c.status);
}

// --- readiness ---------------------------------------------------------------

TEST_F(VantryDbTest, ReadinessFollowsDependenciesAndAnnouncesOnlyPromotions) {
  MakeRun({"a", "b", "c"});
  VantryStore vs(db_);
  // The fields are run, task, and the task it waits for: b waits for a, and c waits for b. All
  // three were ready when added, so b and c drop back to planned.
  ASSERT_TRUE(vs.AddDependency({"r", "b", "a"}));
  ASSERT_TRUE(vs.AddDependency({"r", "c", "b"}));
  // An edge to a task that does not exist is ignored.
  Exec("INSERT INTO task_dependencies VALUES ('r', 'a', 'ghost')");
  Time now = NowUtc();
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return RefreshReadyStates(tx, "r", now); }));
  EXPECT_EQ(Scalar("SELECT group_concat(task_id || '=' || status, ' ') FROM tasks"), "a=ready b=planned c=planned");
  // The count stays at the three events from adding the tasks: neither the drop to planned nor a
  // refresh that promotes nothing may write a task_ready.
  EXPECT_EQ(Scalar("SELECT count(*) FROM events WHERE event_type = 'task_ready'"), "3");  // one per task add

  Exec("UPDATE tasks SET status = 'done' WHERE task_id = 'a'");
  // The status was set by SQL, so nothing is promoted until this refresh. It moves b alone: c
  // waits for b, which is now ready but not done.
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return RefreshReadyStates(tx, "r", now); }));
  EXPECT_EQ(Scalar("SELECT group_concat(task_id || '=' || status, ' ') FROM tasks"), "a=done b=ready c=planned");
  EXPECT_EQ(Scalar("SELECT summary || ' ' || payload_json FROM events ORDER BY event_id DESC LIMIT 1"),
            R"(Title b {"task_id":"b"})");
  EXPECT_TRUE(*DependenciesSatisfied(db_, "r", "b"));
  EXPECT_FALSE(*DependenciesSatisfied(db_, "r", "c"));

  // Only "done" satisfies: a cancelled dependency keeps its dependent planned.
  Exec("UPDATE tasks SET status = 'cancelled' WHERE task_id = 'b'");
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return RefreshReadyStates(tx, "r", now); }));
  EXPECT_EQ(Scalar("SELECT status FROM tasks WHERE task_id = 'c'"), "planned");

  // A ready task falls back to planned without an event when it gains an
  // unfinished dependency; a task with an empty title is announced by id.
  Exec("UPDATE tasks SET title = '' WHERE task_id = 'c'");
  Exec("UPDATE tasks SET status = 'done' WHERE task_id = 'b'");
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return RefreshReadyStates(tx, "r", now); }));
  EXPECT_EQ(Scalar("SELECT summary FROM events ORDER BY event_id DESC LIMIT 1"), "c");
  std::string events_before = Scalar("SELECT count(*) FROM events");
  // Task b is still ready after this refresh, as a is done, but it no longer satisfies c. The
  // count taken just before shows that c went back without an event.
  Exec("UPDATE tasks SET status = 'ready' WHERE task_id = 'b'");
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return RefreshReadyStates(tx, "r", now); }));
  EXPECT_EQ(Scalar("SELECT status FROM tasks WHERE task_id = 'c'"), "planned");
  EXPECT_EQ(Scalar("SELECT count(*) FROM events"), events_before);
}

// Every change to a run's tasks ends with the readiness refresh, so its
// query must find the run's planned and ready tasks through the run-status
// index. The plan checked is that of the very statement the refresh runs,
// caught as SQLite runs it, not of a copy that could drift from it.
TEST_F(VantryDbTest, ReadinessRefreshQueryUsesTheRunStatusIndex) {
  MakeRun({"a", "b"});
  std::vector<std::string> ran;
  // SQLite takes a plain C function here, so the lambda captures nothing and gets the vector
  // through the context pointer. For SQLITE_TRACE_STMT the third argument is the prepared
  // statement. sqlite3_sql gives its text with the placeholders unbound, which lets it be prepared
  // and bound again below; the text belongs to the statement and is copied into the vector.
  auto keep = [](unsigned, void* ran, void* stmt, void*) -> int {
    static_cast<std::vector<std::string>*>(ran)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  };
  sqlite3_trace_v2(db::SqliteHandle(db_), SQLITE_TRACE_STMT, keep, &ran);
  auto would_change = ReadinessWouldChange(db_, "r");
  // Tracing stops before the EXPLAIN query, which would otherwise be recorded too, and before the
  // vector the callback writes to goes out of scope.
  sqlite3_trace_v2(db::SqliteHandle(db_), 0, nullptr, nullptr);
  ASSERT_TRUE(would_change) << would_change.error().message;
  EXPECT_FALSE(*would_change);
  // One statement must make up the whole check; if it were split into several, looking at the plan
  // of ran[0] would no longer cover it.
  ASSERT_EQ(ran.size(), 1u);

  auto stmt = db_.Query("EXPLAIN QUERY PLAN " + ran[0], "r");
  ASSERT_TRUE(stmt) << stmt.error().message;
  std::string plan;
  ASSERT_TRUE(stmt->ForEach([&](db::Row& r) {
    for (int skipped = 0; skipped < 3; ++skipped) r.Int();  // id, parent, notused
    plan += r.Text() + "\n";
  }));
  EXPECT_NE(plan.find("SEARCH t USING INDEX idx_tasks_run_status (run_id=? AND status=?)"), std::string::npos)
      << ran[0] << "\n" << plan;
  // The search above covers the tasks table t. This line also forbids a full scan in any other
  // step of the plan, such as the look at the dependencies.
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << ran[0] << "\n" << plan;
}

// --- dispatch step with preparers ----------------------------------------------

struct PreparerLog {
  // The tests read these after the call: calls tells whether preparing was reached, cleanups
  // whether the workspace was undone and how often.
  int calls = 0, cleanups = 0;
  std::string task_id;
  int64_t attempt_no = 0;
};

// Both the preparer and the cleanup inside its result keep the bare log pointer, so the log must
// outlive the dispatch. No directory or branch is made; the given workspace is handed back as it
// is.
DispatchWorkspacePreparer Provisioning(PreparerLog* log, DispatchWorkspace ws) {
  return [log, ws](const Task& task, int64_t attempt_no) -> Result<PreparedWorkspace> {
    ++log->calls;
    log->task_id = task.task_id;
    log->attempt_no = attempt_no;
    return PreparedWorkspace{ws, [log] { ++log->cleanups; }};
  };
}

TEST_F(VantryDbTest, DispatchRecordsThePreparedWorkspaceAndKeepsItOnCommit) {
  MakeRun({"a"});
  PreparerLog log;
  VantryStore vs(db_);
  // The padded values are deliberate: the agent is stored trimmed as w2 and wins over the default
  // w1, while the base ref and path of the prepared workspace are stored with their spaces and
  // trimmed in the payload alone.
  DispatchInput in{"r", "a", "  w2 ", "do it", " main ", nullptr};
  in.prepare_workspace =
      Provisioning(&log, {" main ", "abc123", "vantry/r/a/attempt-1", "/ws/r/a/attempt-1 ", "created"});
  auto res = vs.DispatchTask(in);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.cleanups, 0);
  EXPECT_EQ(log.task_id, "a");
  EXPECT_EQ(log.attempt_no, 1);
  EXPECT_EQ(res->attempt.assigned_to, "w2");
  EXPECT_EQ(res->attempt.branch_name, "vantry/r/a/attempt-1");
  // The result commit is NULL because a dispatch has no result yet. The other four columns must
  // hold the preparer's values character for character, including the trailing space of the path.
  EXPECT_EQ(Scalar("SELECT base_ref || '|' || base_commit || '|' || worktree_path || '|' || workspace_status || '|' ||"
                   " coalesce(result_commit, 'null') FROM task_attempts"),
            " main |abc123|/ws/r/a/attempt-1 |created|null");
  // The payload carries the workspace fields trimmed, and the database's
  // absolute path for a worker that starts elsewhere.
  const std::string coord_db = (std::filesystem::canonical(dir_) / "coord.db").string();
  EXPECT_EQ(res->message.payload_json,
            R"({"acceptance":[],"attempt_no":1,"base_commit":"abc123","base_ref":"main",)"
            R"("branch_name":"vantry/r/a/attempt-1","coord_db":")" + coord_db + R"(",)"
            R"("priority":"normal","run_id":"r","summary":"",)"
            R"("task_id":"a","title":"Title a","workspace_status":"created","worktree_path":"/ws/r/a/attempt-1"})");
  EXPECT_EQ(Scalar("SELECT group_concat(event_type || ':' || source, ' ') FROM (SELECT * FROM events "
                   "WHERE event_id > 3 ORDER BY event_id)"),
            "thread_created:inbox task_dispatched:vantry");
  // The thread_created and task_dispatched events must carry identical payloads, so a reader of
  // either one learns the same about the dispatch.
  EXPECT_EQ(Scalar("SELECT count(DISTINCT payload_json) FROM events WHERE event_id > 3"), "1");
  EXPECT_EQ(Scalar("SELECT status || ' ' || latest_attempt_no FROM tasks"), "dispatched 1");
  EXPECT_EQ(Scalar("SELECT status FROM runs"), "running");
}

TEST_F(VantryDbTest, AnEmptyPreparedWorkspaceReplacesTheRequestedBaseRef) {
  MakeRun({"a", "b"});
  PreparerLog log;
  VantryStore vs(db_);
  DispatchInput in{"r", "a", "", "", "main", Provisioning(&log, {})};
  ASSERT_TRUE(vs.DispatchTask(in));
  // What the preparer returns counts in full: its empty fields become NULL, and the requested
  // "main" is not used to fill the gap.
  EXPECT_EQ(Scalar("SELECT coalesce(base_ref, 'null') || coalesce(workspace_status, 'null') FROM task_attempts"),
            "nullnull");
  // Without a preparer the requested base ref is recorded.
  DispatchInput plain{"r", "b", "", "", " main ", nullptr};
  ASSERT_TRUE(vs.DispatchTask(plain));
  EXPECT_EQ(Scalar("SELECT base_ref FROM task_attempts WHERE task_id = 'b'"), "main");
}

TEST_F(VantryDbTest, DispatchFailuresBeforePreparingCallNoPreparer) {
  // With no default agent and a blank to_agent there is nobody to dispatch to. That must be found
  // out before preparing, as a workspace made first would have to be undone again.
  MakeRun({"a"}, "");
  PreparerLog log;
  VantryStore vs(db_);
  std::string before = Footprint();
  auto res = vs.DispatchTask({.run_id = "r",
                              .task_id = "a",
                              .to_agent = "  ",
                              .prepare_workspace = Provisioning(&log, {"", "", "", "/x", "created"})});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "invalid input: dispatch target agent is required");
  EXPECT_EQ(log.calls, 0);

  // A preparer's error is returned unchanged and nothing is written.
  DispatchWorkspacePreparer failing = [](const Task&, int64_t) -> Result<PreparedWorkspace> {
    return Fail(KindError(ErrorKind::InvalidInput, "base-ref must resolve to a commit"));
  };
  // An agent is named this time, so that the target check passes and the preparer is reached.
  res = vs.DispatchTask({.run_id = "r", .task_id = "a", .to_agent = "w", .prepare_workspace = failing});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "invalid input: base-ref must resolve to a commit");
  EXPECT_EQ(Footprint(), before);
}

// A failure at any point after the workspace was prepared (inside the
// dispatch step, in the aggregate update, or at commit) rolls everything
// back and runs the cleanup exactly once.
TEST_F(VantryDbTest, EveryFailureAfterPreparingRollsBackAndCleansUpOnce) {
  // The triggers break ever later steps: the thread row, the attempt row, the task_dispatched
  // event, and the run status that is updated after the dispatch step. The event trigger names its
  // type so that the earlier thread_created event still gets through.
  struct Case {
    std::string name, setup, message;
  } cases[] = {
      {"thread insert", "CREATE TRIGGER boom BEFORE INSERT ON threads BEGIN SELECT RAISE(ABORT, 'no threads'); END",
       "insert dispatch thread: no threads"},
      {"attempt insert",
       "CREATE TRIGGER boom BEFORE INSERT ON task_attempts BEGIN SELECT RAISE(ABORT, 'no attempts'); END",
       "insert task attempt: no attempts"},
      {"event insert",
       "CREATE TRIGGER boom BEFORE INSERT ON events WHEN NEW.event_type = 'task_dispatched' "
       "BEGIN SELECT RAISE(ABORT, 'no events'); END",
       "insert event: no events"},
      {"run status", "CREATE TRIGGER boom BEFORE UPDATE ON runs BEGIN SELECT RAISE(ABORT, 'no runs'); END",
       "update run aggregate status: no runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is rebuilt by hand for each case, since a trigger left by the last one would
    // clash with the next of the same name. The trigger goes in after MakeRun so that it cannot
    // break the setup.
    TearDown();
    SetUp();
    MakeRun({"a"});
    Exec(c.setup);
    std::string before = Footprint();
    PreparerLog log;
    VantryStore vs(db_);
    auto res = vs.DispatchTask({.run_id = "r",
                                .task_id = "a",
                                .prepare_workspace = Provisioning(&log, {"HEAD", "c0ffee", "b", "/w", "created"})});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, c.message);
    EXPECT_EQ(log.calls, 1);
    // Neither zero nor two will do: zero would leave a workspace that no attempt records, and two
    // would undo something already gone.
    EXPECT_EQ(log.cleanups, 1);
    EXPECT_EQ(Footprint(), before);
  }
}

TEST_F(VantryDbTest, AFailedCommitCleansUpTheWorkspace) {
  // The run must exist before the hook is installed, because the hook refuses each commit on this
  // connection, MakeRun's included.
  MakeRun({"a"});
  std::string before = Footprint();
  PreparerLog log;
  // A commit hook that refuses turns the dispatch's COMMIT into a rollback.
  sqlite3_commit_hook(
      db::SqliteHandle(db_), [](void*) { return 1; }, nullptr);
  VantryStore vs(db_);
  auto res = vs.DispatchTask({.run_id = "r",
                              .task_id = "a",
                              .prepare_workspace = Provisioning(&log, {"HEAD", "c0ffee", "b", "/w", "created"})});
  sqlite3_commit_hook(db::SqliteHandle(db_), nullptr, nullptr);
  ASSERT_FALSE(res);
  // rfind with position 0 tests for a prefix; the text after it comes from SQLite and is not
  // pinned.
  EXPECT_EQ(res.error().message.rfind("commit dispatch transaction: ", 0), 0u) << res.error().message;
  EXPECT_EQ(log.cleanups, 1);
  EXPECT_EQ(Footprint(), before);
}

// The preparer runs git for as long as it takes; no transaction of the
// dispatch may be open meanwhile, or every other writer would wait for it.
// A second connection stands in for another process: it writes while the
// preparer runs, and here it even dispatches the same task first.
TEST_F(VantryDbTest, ThePreparerRunsWithTheDatabaseFreeAndALostRaceUndoesTheWorkspace) {
  MakeRun({"a"});
  auto other = db::OpenDatabase(dir_ + "/coord.db");
  ASSERT_TRUE(other) << other.error().message;
  sqlite3_busy_timeout(db::SqliteHandle(*other), 0);  // a held write lock fails at once instead of waiting
  PreparerLog log;
  auto racing = [&](const Task& t, int64_t n) -> Result<PreparedWorkspace> {
    // Autocommit is on, and the value nonzero, exactly when the connection has no transaction
    // open.
    EXPECT_TRUE(sqlite3_get_autocommit(db::SqliteHandle(db_))) << "a transaction is open while preparing";
    VantryStore rival(*other);
    auto first = rival.DispatchTask({.run_id = "r", .task_id = "a", .to_agent = "w2"});
    EXPECT_TRUE(first) << first.error().message;
    // The workspace is handed back as if nothing had happened, so the lost race has to be noticed
    // by the dispatch itself once it opens its transaction.
    return Provisioning(&log, {"HEAD", "c0ffee", "b", "/w", "created"})(t, n);
  };
  VantryStore vs(db_);
  auto res = vs.DispatchTask({.run_id = "r", .task_id = "a", .prepare_workspace = racing});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "invalid state: task a is not ready for dispatch: it is dispatched");
  EXPECT_EQ(log.cleanups, 1);
  // The one attempt is the rival's, for w2; the loser's default worker w1 must not appear.
  EXPECT_EQ(Scalar("SELECT count(*) || ' ' || group_concat(assigned_to) FROM task_attempts"), "1 w2");

  // A preparer that fails because the rival's workspace is in the way
  // reports what happened to the task instead.
  ASSERT_TRUE(VantryStore(db_).AddTask({.run_id = "r", .task_id = "b", .title = "Title b", .default_to = "w1"}));
  // Here the preparer itself fails after the rival has dispatched b. The expected message shows
  // that the task's state is looked at again and takes the place of the path error, which would
  // hide the real cause.
  auto blocked = [&](const Task&, int64_t) -> Result<PreparedWorkspace> {
    EXPECT_TRUE(VantryStore(*other).DispatchTask({.run_id = "r", .task_id = "b"}));
    return Fail(KindError(ErrorKind::InvalidState, "worktree path already exists: /w"));
  };
  res = vs.DispatchTask({.run_id = "r", .task_id = "b", .prepare_workspace = blocked});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "invalid state: task b is not ready for dispatch: it is dispatched");
  other->Close();
}

TEST_F(VantryDbTest, DispatchStepNumbersAttemptsFromTheLatestAndRefusesAStalePreparation) {
  MakeRun({"a"});
  // With 4 as the latest number the next attempt must be 5, though the attempts table is empty:
  // numbers come from the task's counter, not from counting rows.
  Exec("UPDATE tasks SET latest_attempt_no = 4");
  auto task = SelectTask(db_, "r", "a");
  ASSERT_TRUE(task);
  WorkspaceFinalizer finalizer;
  auto prepared = PrepareDispatch(*task, "", " main ", nullptr, finalizer);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->attempt_no, 5);
  EXPECT_EQ(prepared->agent, "w1");
  EXPECT_EQ(prepared->workspace.base_ref, "main");

  // Another process recorded attempt 5 after this one was prepared.
  Task moved = *task;
  // The change is made to a copy in memory and the row stays at 4. For this copy the next attempt
  // would be 6, which does not match the prepared 5, so the step must refuse before it writes.
  moved.latest_attempt_no = 5;
  std::string before = Footprint();
  auto stale = InTx([&](db::Tx& tx) { return DispatchTaskTx(tx, moved, "", *prepared, NowUtc()); });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "invalid state: task a changed while attempt 5 was being prepared; try again");
  EXPECT_EQ(Footprint(), before);

  // The same preparation is still good with the task as first read, since the refusal used up
  // nothing.
  auto res = InTx([&](db::Tx& tx) { return DispatchTaskTx(tx, *task, "", *prepared, NowUtc()); });
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->attempt.attempt_no, 5);
  EXPECT_EQ(res->task.latest_attempt_no, 5);
  EXPECT_EQ(res->message.summary, "Title a");  // no summary: the title
  EXPECT_EQ(Scalar("SELECT attempt_no || ' ' || base_ref FROM task_attempts"), "5 main");
}

// --- reconcile -------------------------------------------------------------------

TEST_F(VantryDbTest, ReconcileMapsEveryThreadStatus) {
  // Read as thread status, then the task status and workspace status that reconcile must produce.
  // Claimed and in_progress both mean running; a cancelled thread leaves its workspace
  // "abandoned", not "completed".
  struct Case {
    std::string thread_status, task_status, workspace_status;
  } cases[] = {
      {"claimed", "running", "active"},     {"in_progress", "running", "active"},
      {"blocked", "blocked", "active"},     {"done", "done", "completed"},
      {"failed", "failed", "completed"},    {"cancelled", "cancelled", "abandoned"},
      {"pending", "dispatched", "created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread_status);
    TearDown();
    SetUp();
    MakeRun({"a"});
    VantryStore vs(db_);
    auto d = vs.DispatchTask({.run_id = "r", .task_id = "a"});
    ASSERT_TRUE(d);
    const std::string thread = d->thread.thread_id;
    Exec("UPDATE threads SET status = '" + c.thread_status + "'");
    // After a dispatch the task already matches a pending thread, so it is moved to running first
    // to give reconcile something to put back.
    if (c.thread_status == "pending") Exec("UPDATE tasks SET status = 'running'");
    if (c.thread_status == "blocked") {
      // Two questions are open on the thread. The event must quote the later one, m2, with its own
      // payload.
      Exec("INSERT INTO messages VALUES ('m1', '" + thread +
           "', 'w1', 'vantry', 'question', 'old?', '', '{\"n\":1}', "
           "'2026-01-01T00:00:00Z'), ('m2', '" +
           thread +
           "', 'w1', 'vantry', 'question', 'which db?', '', "
           "'{\"n\":2}', '2026-01-02T00:00:00Z')");
    }
    auto res = vs.ReconcileRun("r");
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->updated_tasks.size(), 1u);
    EXPECT_EQ(res->updated_tasks[0].status, c.task_status);
    EXPECT_EQ(Scalar("SELECT status || ' ' || workspace_status FROM task_attempts"),
              c.task_status + " " + c.workspace_status);
    // A blocked task is announced with the question and its payload. The others get "a -> done"
    // and the like, with the statuses before the change; previous_attempt stays "dispatched" even
    // for pending, as the setup moved the task row and not the attempt.
    std::string expected_event = c.thread_status == "blocked"
                                     ? std::string(R"(task_blocked|which db?|{"n":2})")
                                     : "task_" + c.task_status + "|a -> " + c.task_status +
                                           R"(|{"previous_attempt":"dispatched","previous_status":")" +
                                           (c.thread_status == "pending" ? "running" : "dispatched") +
                                           R"(","thread_id":")" + thread + R"(","thread_status":")" + c.thread_status +
                                           R"("})";
    EXPECT_EQ(Scalar("SELECT event_type || '|' || summary || '|' || payload_json FROM events "
                     "WHERE source = 'vantry' ORDER BY event_id DESC LIMIT 1"),
              expected_event);
    // The match needs an empty message_id: a NULL one would add the word null after the thread id.
    EXPECT_EQ(Scalar("SELECT thread_id || coalesce(message_id, 'null') FROM events ORDER BY event_id DESC LIMIT 1"),
              thread);

    // A second reconcile finds nothing to do.
    auto again = vs.ReconcileRun("r");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->updated_tasks.empty());
  }
}

TEST_F(VantryDbTest, ReconcileOfBlockedThreadWithoutQuestionFailsAndWritesNothing) {
  MakeRun({"a"});
  VantryStore vs(db_);
  ASSERT_TRUE(vs.DispatchTask({.run_id = "r", .task_id = "a"}));
  // The thread is now blocked but holds just the dispatch message, so there is no question to
  // announce and the whole reconcile must fail rather than mark the task blocked without one.
  Exec("UPDATE threads SET status = 'blocked'");
  std::string before = Footprint();
  auto res = vs.ReconcileRun("r");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::InvalidState));
  EXPECT_NE(res.error().message.find("has no question message"), std::string::npos);
  EXPECT_EQ(Footprint(), before);
}

TEST_F(VantryDbTest, ReconcileReleasesDependentsAfterDone) {
  MakeRun({"a", "b"});
  VantryStore vs(db_);
  ASSERT_TRUE(vs.AddDependency({"r", "b", "a"}));
  ASSERT_TRUE(vs.DispatchTask({.run_id = "r", .task_id = "a"}));
  // Task b has not been dispatched, so the thread of a is the one row this touches.
  Exec("UPDATE threads SET status = 'done'");
  auto res = vs.ReconcileRun("r");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->run.status, "ready");
  EXPECT_EQ(res->task_counts, (TaskCounts{{"done", 1}, {"ready", 1}}));
  // Newest first: a is recorded as done and then b becomes ready, both within one reconcile, so no
  // further call is needed to release b.
  EXPECT_EQ(Scalar("SELECT group_concat(event_type || ':' || task_id, ' ') FROM "
                   "(SELECT * FROM events ORDER BY event_id DESC LIMIT 2)"),
            "task_ready:b task_done:a");
}

}  // namespace
}  // namespace store
