// A leader that keeps up with a big team: every ready task dispatched by one
// command, and a wait that hands over every event since the cursor at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

// The run "r": ready tasks of each priority for the worker "w", one ready
// task without an agent, and one that waits on another.
struct Batch {
  // dir must stay ahead of db, because members are initialized in declaration order and db is
  // built from dir.
  TempDir dir;
  std::string db = dir / "coord.db";
  Batch() {
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
    // The priorities are mixed on purpose: a dispatch in plain insertion order would start with n1
    // and low, not with the high tasks.
    for (const auto& [task, priority] : std::vector<std::pair<std::string, std::string>>{
             {"n1", "normal"}, {"low", "low"}, {"h1", "high"}, {"n2", "normal"}, {"h2", "high"}}) {
      MustVantry(db, {"task", "add", "--run", "r", "--task", task, "--title", "Task " + task, "--default-to", "w",
                      "--priority", priority});
    }
    // Low priority and added after "low", so this task comes last and its failure is reported
    // after the successful dispatches.
    MustVantry(db, {"task", "add", "--run", "r", "--task", "nobody", "--title", "No agent", "--priority", "low"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "after", "--title", "Later", "--default-to", "w",
                    "--depends-on", "h1"});
  }
  // Flattens the tasks into one string such as "after=planned h1=dispatched". The inner query
  // sorts by task ID so that the joined text can be compared as a whole.
  std::string Statuses() const {
    return QueryScalar(db, "SELECT group_concat(task_id || '=' || status, ' ') FROM (SELECT task_id, status FROM tasks"
                           " ORDER BY task_id) AS s");
  }
};

// Collects task IDs in list order. path names the member that holds the ID, as in dispatch
// results; a null path reads it from the item itself, as in events.
std::vector<std::string> TaskIds(const nlohmann::json& list, const char* path) {
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(path ? item[path]["task_id"] : item["task_id"]);
  return ids;
}

TEST(VantryBatch, DispatchReadySendsEveryReadyTaskByPriorityAndReportsTheOnesThatFail) {
  Batch b;
  auto first = Vantry(b.db, {"dispatch", "--run", "r", "--ready", "--limit", "3", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.out;
  auto data = first.Json()["data"];
  // Six tasks are ready and the limit is 3: both high ones go first, then n1, which was added
  // before the other normal task, n2.
  EXPECT_EQ(TaskIds(data["dispatched"], "task"), (std::vector<std::string>{"h1", "h2", "n1"}));
  EXPECT_TRUE(data["failed"].empty());
  for (const auto& d : data["dispatched"]) {
    EXPECT_EQ(d["attempt"]["attempt_no"], 1);
    EXPECT_EQ(d["thread"]["thread_id"], d["attempt"]["thread_id"]);
    EXPECT_EQ(d["message"]["kind"], "task");
  }

  // The rest, one of them without an agent: it is reported, the others go.
  auto rest = Vantry(b.db, {"dispatch", "--run", "r", "--ready", "--body", "Go."});
  // A partial failure still exits with 0 because other tasks were dispatched. Further down, where
  // the failing task is the only one left, the same error becomes the exit code.
  ASSERT_EQ(rest.exit_code, 0) << rest.err;
  const std::string thread_n2 = ThreadOf(b.db, "n2");
  EXPECT_EQ(rest.out, "dispatched task n2 to w as thread " + thread_n2 + "\ndispatched task low to w as thread " +
                          ThreadOf(b.db, "low") +
                          "\ncould not dispatch task nobody: invalid input: dispatch target agent is required\n");
  EXPECT_EQ(b.Statuses(),
            "after=planned h1=dispatched h2=dispatched low=dispatched n1=dispatched n2=dispatched nobody=ready");
  EXPECT_EQ(QueryScalar(b.db, "SELECT body FROM messages m JOIN threads t ON t.thread_id = m.thread_id"
                              " WHERE t.task_id = 'n2'"),
            "Go.");

  // Only the failing task is left: its error is the command's.
  auto none = Vantry(b.db, {"dispatch", "--run", "r", "--ready", "--json"});
  EXPECT_EQ(none.exit_code, 30) << none.out;
  EXPECT_EQ(none.Json()["error"]["code"], "invalid_input");
  // --to supplies the agent that the task lacks, so the task that just failed now goes out.
  auto to = Vantry(b.db, {"dispatch", "--run", "r", "--ready", "--to", "w2", "-q"});
  ASSERT_EQ(to.exit_code, 0) << to.err;
  EXPECT_EQ(to.out, ThreadOf(b.db, "nobody") + "\n");
  auto empty = Vantry(b.db, {"dispatch", "--run", "r", "--ready"});
  // Nothing is ready any more: "after" stays planned, since h1 is dispatched but not done. That
  // has its own exit code, distinct from the 30 for bad input.
  EXPECT_EQ(empty.exit_code, 10) << empty.err;

  // Taken before the refused calls and compared after them, to show that they wrote nothing. They
  // are: neither --ready nor --task, both together, a limit on a single task, and a limit of zero.
  const std::string before = DatabaseSnapshot(b.db);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"dispatch", "--run", "r"},
           {"dispatch", "--run", "r", "--ready", "--task", "after"},
           {"dispatch", "--run", "r", "--task", "after", "--limit", "2"},
           {"dispatch", "--run", "r", "--ready", "--limit", "0"},
       }) {
    auto refused = Vantry(b.db, args);
    EXPECT_EQ(refused.exit_code, 30) << ::testing::PrintToString(args) << refused.err;
  }
  EXPECT_EQ(DatabaseSnapshot(b.db), before);
}

TEST(VantryBatch, WaitHandsOverUpToMaxEventsInOneWake) {
  Batch b;
  MustVantry(b.db, {"dispatch", "--run", "r", "--ready", "--limit", "3"});
  auto wait = [&](const std::string& after, const std::string& max) {
    return Vantry(b.db, {"wait", "--run", "r", "--after-event", after, "--for", "task_dispatched", "--max-events", max,
                         "--timeout-seconds", "5", "--json"});
  };
  auto all = wait("0", "10");
  ASSERT_EQ(all.exit_code, 0) << all.err;
  auto events = all.Json()["data"]["events"];
  // An ASSERT, because events[2] is read below.
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(TaskIds(events, nullptr), (std::vector<std::string>{"h1", "h2", "n1"}));
  // The next cursor is the ID of the last event handed over, not of the newest event in the run.
  // That matters when the limit cuts the list short, as with two events below.
  EXPECT_EQ(all.Json()["data"]["next_event_id"], events[2]["event_id"]);

  auto two = wait("0", "2").Json()["data"];
  ASSERT_EQ(two["events"].size(), 2u);
  EXPECT_EQ(two["next_event_id"], two["events"][1]["event_id"]);
  // The default stays one event per wake.
  auto one = Vantry(b.db, {"wait", "--run", "r", "--after-event", "0", "--for", "task_dispatched", "--json"});
  EXPECT_EQ(one.Json()["data"]["events"].size(), 1u);
  // Continues from the returned cursor: h1 and h2 were handed over, so exactly n1 is left, with
  // nothing repeated or skipped. The JSON number has to become text to serve as a flag value.
  auto rest = wait(std::to_string(int64_t(two["next_event_id"])), "10").Json()["data"]["events"];
  EXPECT_EQ(TaskIds(rest, nullptr), std::vector<std::string>{"n1"});

  EXPECT_EQ(Vantry(b.db, {"wait", "--run", "r", "--max-events", "0"}).exit_code, 30);
}

}  // namespace
}  // namespace e2e
