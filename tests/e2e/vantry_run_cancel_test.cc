// A cancelled run stays cancelled, with real processes: whatever the
// leader's reconciles, waits and readiness lists find afterwards (a task
// finished before the cancel reads "done" again, a late worker is refused),
// a leader loop that waits for "done" never reads the run as finished.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

std::string RunStatus(const std::string& db) { return QueryScalar(db, "SELECT status FROM runs WHERE run_id = 'r'"); }

TEST(VantryRunCancel, ACancelledRunStaysCancelledWhateverItsTasksShow) {
  RunFixture f;
  const std::string& db = f.db;
  for (const auto& [task, worker] : std::vector<std::pair<std::string, std::string>>{
           {"built", "w1"}, {"building", "w2"}, {"later", "w3"}})
    MustVantry(db, {"task", "add", "--run", "r", "--task", task, "--title", task, "--default-to", worker});
  // "built" is finished before the cancel, "building" is under way, "later"
  // was never dispatched.
  MustVantry(db, {"dispatch", "--run", "r", "--task", "built"});
  MustVantry(db, {"dispatch", "--run", "r", "--task", "building"});
  auto thread = [&](const std::string& task) {
    return QueryScalar(db, "SELECT thread_id FROM task_attempts WHERE task_id = '" + task + "'");
  };
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"--agent", "w1", "claim", "--thread", thread("built")},
           {"--agent", "w1", "done", "--thread", thread("built"), "--summary", "built"},
           {"--agent", "w2", "claim", "--thread", thread("building")}}) {
    auto r = Inbox(db, step);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  MustVantry(db, {"reconcile", "--run", "r"});

  auto cancelled = Vantry(db, {"cancel", "--run", "r", "--reason", "scope cut", "--json"});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.Json()["data"]["run"]["status"], "cancelled");

  // The reconcile refreshes the finished task from its thread; the run
  // stays where the cancel put it.
  auto reconciled = Vantry(db, {"reconcile", "--run", "r", "--json"});
  ASSERT_EQ(reconciled.exit_code, 0) << reconciled.err;
  EXPECT_EQ(reconciled.Json()["data"]["run"]["status"], "cancelled");
  EXPECT_EQ(QueryScalar(db, "SELECT group_concat(line, ' ') FROM (SELECT task_id || '=' || status AS line FROM tasks"
                            " ORDER BY task_id) AS s"),
            "building=cancelled built=done later=cancelled");

  // The worker that comes back late is refused, and nothing it or the
  // leader does afterwards brings the run back.
  auto late = Inbox(db, {"--agent", "w2", "done", "--thread", thread("building"), "--summary", "finished anyway"});
  EXPECT_EQ(late.exit_code, 30) << late.out << late.err;
  // A leader's wait reconciles on every cycle.
  auto waited = Vantry(db, {"wait", "--run", "r", "--after-event", QueryScalar(db, "SELECT max(event_id) FROM events"),
                            "--timeout-seconds", "1", "--json"});
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_EQ(waited.Json()["data"]["woke"], false);
  for (const auto& step : std::vector<std::vector<std::string>>{{"reconcile", "--run", "r"}, {"ready", "--run", "r"}})
    MustVantry(db, step);
  EXPECT_EQ(RunStatus(db), "cancelled");
  auto status = Vantry(db, {"status", "--run", "r"});
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')), "run r status cancelled");
}

}  // namespace
}  // namespace e2e
