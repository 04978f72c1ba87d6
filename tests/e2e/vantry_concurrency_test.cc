// Several leaders on one database: the readiness check and the writes of a
// dispatch are atomic, and a thread change is announced exactly once however
// many processes reconcile at the same time.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

TEST(VantryConcurrency, OnlyOneOfTwoSimultaneousDispatchesCommits) {
  RunFixture f;
  const std::string& db = f.db;
  for (int round = 0; round < 3; ++round) {
    std::string task = std::string("t").append(std::to_string(round));
    MustVantry(db, {"task", "add", "--run", "r", "--task", task, "--title", task, "--default-to", "w"});
    std::vector<Background> procs;
    for (int i = 0; i < 3; ++i) procs.push_back(Start(kVantry, {"--db", db, "dispatch", "--run", "r", "--task", task}));
    std::vector<int> codes;
    for (const auto& p : procs) {
      auto r = Finish(p);
      codes.push_back(r.exit_code);
      if (r.exit_code != 0) {
        EXPECT_EQ(r.err, "invalid state: task " + task + " is not ready for dispatch: it is dispatched\n");
      }
    }
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1) << task;
    EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM threads WHERE task_id = '" + task + "'"), "1");
    EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM task_attempts WHERE task_id = '" + task + "'"), "1");
  }
}

TEST(VantryConcurrency, ConcurrentReconcilesAnnounceAChangeOnce) {
  DispatchedFixture f("w");
  const std::string& db = f.db;
  std::string cursor = MaxEvent(db);
  // Two waiters watch while four reconciles race for the same change.
  std::vector<Background> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.push_back(Start(kVantry, {"--db", db, "wait", "--run", "r", "--after-event", cursor, "--for",
                                      "task_done", "--timeout-seconds", "20"}));
  ShellSql(db, "UPDATE threads SET status = 'done'");
  std::vector<Background> reconciles;
  for (int i = 0; i < 4; ++i) reconciles.push_back(Start(kVantry, {"--db", db, "reconcile", "--run", "r"}));
  int updated = 0;
  for (const auto& p : reconciles) {
    auto r = Finish(p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.find("(1 updated tasks)") != std::string::npos) ++updated;
  }
  std::string done_id = QueryScalar(db, "SELECT event_id FROM events WHERE event_type = 'task_done'");
  for (const auto& w : waiters) {
    auto r = Finish(w);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, done_id + "\ttask_done\ta\ta -> done\n");
  }
  EXPECT_LE(updated, 1);  // a waiter's own reconcile may have been first
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM events WHERE event_type = 'task_done'"), "1");
}

}  // namespace
}  // namespace e2e
