// `vantry wait`: cursor, event-type filter, time-out and the reconcile that
// runs inside every cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

// Run "r" has no tasks here, so no event matches the default types and the wait can end only by
// its time limit. Without --after-event the cursor is 0, which is the number the message gives
// back.
TEST(VantryWait, TimesOutWithTheCursorAndExitZero) {
  RunFixture f;
  const std::string& db = f.db;
  auto start = std::chrono::steady_clock::now();
  auto r = Vantry(db, {"wait", "--run", "r", "--timeout-seconds", "1"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wait timed out after event 0\n");
  // The lower bound leaves 100 ms of slack under the one-second limit. The upper bound leaves two
  // seconds for process start, yet still catches a wait that ignores --timeout-seconds.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));

  // A time-out hands back the cursor it was given, 7 here, so a caller can pass next_event_id to
  // its next wait without a special case. `events` is null then, not an empty array.
  auto j = Vantry(db, {"wait", "--run", "r", "--timeout-seconds", "1", "--after-event", "7", "--json"});
  EXPECT_EQ(j.exit_code, 0);
  EXPECT_EQ(j.Json()["command"], "wait");
  EXPECT_EQ(j.Json()["data"],
            (nlohmann::json{{"run_id", "r"}, {"woke", false}, {"next_event_id", 7}, {"events", nullptr}}));

  // An unknown run must be an error of its own: a plain time-out would exit with 0 and look like a
  // quiet run.
  auto unknown = Vantry(db, {"wait", "--run", "nope", "--timeout-seconds", "5"});
  EXPECT_EQ(unknown.exit_code, 40);
  EXPECT_EQ(unknown.err, "run not found: nope\n");
  // A blank run id is refused as bad input (30) and not looked up as a missing run (40).
  auto blank = Vantry(db, {"wait", "--run", " "});
  EXPECT_EQ(blank.exit_code, 30);
  EXPECT_EQ(blank.err, "invalid input: run id is required\n");
}

TEST(VantryWait, ReturnsTheOldestMatchingEventOfTheRunAfterTheCursor) {
  RunFixture f;
  const std::string& db = f.db;
  MustVantry(db, {"run", "init", "--run", "other", "--goal", "g"});
  for (const char* t : {"a", "b", "c"}) MustVantry(db, {"task", "add", "--run", "r", "--task", t, "--title", t});
  MustVantry(db, {"task", "add", "--run", "other", "--task", "x", "--title", "x"});
  // Event ids are read back from the table because one command can write several events, so fixed
  // numbers would break whenever a command writes one more.
  auto id_of = [&](const std::string& where) { return QueryScalar(db, "SELECT event_id FROM events WHERE " + where); };
  std::string ready_a = id_of("run_id = 'r' AND event_type = 'task_ready' AND task_id = 'a'");
  std::string ready_b = id_of("run_id = 'r' AND event_type = 'task_ready' AND task_id = 'b'");

  auto first = Vantry(db, {"wait", "--run", "r"});
  EXPECT_EQ(first.out, ready_a + "\ttask_ready\ta\ta\n");
  // The cursor is exclusive: after ready_a comes ready_b, not ready_a again. Each wait returns one
  // event although c's is there too, and next_event_id is the id of that event, so feeding it back
  // walks the events in order.
  auto next = Vantry(db, {"wait", "--run", "r", "--after-event", ready_a, "--json"});
  auto data = next.Json()["data"];
  EXPECT_EQ(data["woke"], true);
  EXPECT_EQ(data["next_event_id"].dump(), ready_b);
  ASSERT_EQ(data["events"].size(), 1u);
  EXPECT_EQ(data["events"][0]["type"], "task_ready");
  EXPECT_EQ(data["events"][0]["payload"], (nlohmann::json{{"task_id", "b"}}));
  EXPECT_FALSE(data["events"][0].contains("thread_id"));

  // Filters: blank entries and repeats are dropped; all-blank means the defaults.
  std::string added_b = id_of("run_id = 'r' AND event_type = 'task_added' AND task_id = 'b'");
  auto typed = Vantry(db, {"wait", "--run", "r", "--for", " task_added , task_added,, ", "--after-event", ready_a});
  EXPECT_EQ(typed.out, added_b + "\ttask_added\tb\tb\n");
  EXPECT_EQ(Vantry(db, {"wait", "--run", "r", "--for", " , ,"}).out, first.out);
  // Events of other runs never match, however new.
  std::string last = QueryScalar(db, "SELECT max(event_id) FROM events WHERE run_id = 'r'");
  auto none = Vantry(db, {"wait", "--run", "r", "--after-event", last, "--timeout-seconds", "1"});
  EXPECT_EQ(none.out, "wait timed out after event " + last + "\n");
}

// A worker finishes while the leader waits: the wait's own reconcile writes
// task_done and the wait wakes on it without any other vantry command.
TEST(VantryWait, WakesOnTheTaskEventItsOwnReconcileWrites) {
  DispatchedFixture f("w");
  const std::string& db = f.db;
  // The cursor is taken before the wait starts, so an older event cannot wake it and the task_done
  // written later cannot be missed.
  std::string cursor = MaxEvent(db);
  auto bg = Start(kVantry, {"--db", db, "wait", "--run", "r", "--after-event", cursor, "--for", "task_done",
                            "--timeout-seconds", "20"});
  // The pause lets the background process get into its cycles, so that the change below normally
  // arrives while it is already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // This changes the thread row alone. The task and the events table are left for the reconcile to
  // bring up to date.
  ShellSql(db, "UPDATE threads SET status = 'done'");
  auto r = Finish(bg);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string done_id = QueryScalar(db, "SELECT event_id FROM events WHERE event_type = 'task_done'");
  EXPECT_EQ(r.out, done_id + "\ttask_done\ta\ta -> done\n");
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM tasks"), "done");
  // The reconcile runs in every cycle, so the count checks that the finished thread was recorded
  // once and not again.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM events WHERE event_type = 'task_done'"), "1");
}

}  // namespace
}  // namespace e2e
