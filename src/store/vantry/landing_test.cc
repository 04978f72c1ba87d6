/*
 * Checks the landing plan on tasks built in memory, with no database or git. A helper makes each
 * task from a short state word, two others flatten the plan's queue and skips into strings, and
 * one loop compares these with a table of cases.
 */
#include "store/vantry/landing.h"

#include <gtest/gtest.h>

namespace store {
namespace {

// A task for the plan: `state` "done" with a result, "done" without one
// ("no_result"), "landed", or another task status (no attempt).
LandingTask T(std::string id, std::string state, std::string priority = "normal",
              std::vector<std::string> depends_on = {}) {
  LandingTask t;
  t.task.task_id = id;
  t.task.priority = std::move(priority);
  // "landed" and "no_result" are shorthands of this helper for a done task; any other word becomes
  // the status as it stands.
  t.task.status = state == "landed" || state == "no_result" ? "done" : state;
  t.depends_on = std::move(depends_on);
  if (t.task.status == "done") {
    TaskAttempt a;
    a.task_id = id;
    a.attempt_no = 1;
    // Without a branch name the plan would not count the task as code work and would pass over it
    // silently.
    a.branch_name = "vantry/r/" + id + "/attempt-1";
    if (state != "no_result") a.result_commit = "c0ffee" + id;
    t.attempt = a;
  }
  if (state == "landed") t.landing.state = std::string(kLanded);
  return t;
}

std::string Queue(const LandingPlan& plan) {
  std::string out;
  for (const auto* t : plan.queue) out += (out.empty() ? "" : " ") + t->task.task_id;
  return out;
}

// A skip prints as id:reason, then "<" and the id of each dependency it waits for, as in
// "a:dependency_not_landed<b".
std::string Skipped(const LandingPlan& plan) {
  std::string out;
  for (const auto& s : plan.skipped) {
    out += (out.empty() ? "" : " ") + s.task_id + ":" + s.reason;
    for (const auto& w : s.waits_for) out += "<" + w;
  }
  return out;
}

// The landing order: a dependency before what waits for it, then priority,
// then id; with a task named, that task and what it waits for only.
TEST(PlanLanding, DependenciesFirstThenPriorityThenIdAndWhatCannotLandIsSaid) {
  struct Case {
    std::string name;
    std::vector<LandingTask> tasks;
    std::string task_id, queue, skipped;
  } cases[] = {
      {"priority, then id", {T("b", "done"), T("a", "done"), T("z", "done", "high"), T("c", "done", "low")}, "",
       "z a b c", ""},
      {"a dependency first, whatever its priority",
       {T("app", "done", "high", {"lib"}), T("lib", "done", "low"), T("doc", "done")}, "", "doc lib app", ""},
      {"a dependency landed or without a result does not hold",
       {T("a", "done", "normal", {"old", "empty"}), T("old", "landed"), T("empty", "no_result")}, "", "a",
       "empty:no_result"},
      {"a dependency not done holds, and says which",
       {T("a", "done", "normal", {"b"}), T("b", "running"), T("c", "done", "normal", {"a"})}, "", "",
       "a:dependency_not_landed<b c:dependency_not_landed<a"},
      {"a named task with what it waits for, nothing else",
       {T("top", "done", "normal", {"mid"}), T("mid", "done", "normal", {"base"}), T("base", "done"),
        T("other", "done")},
       "top", "base mid top", ""},
      {"a named task whose dependency is not done",
       {T("top", "done", "normal", {"mid"}), T("mid", "dispatched"), T("other", "done")}, "top", "",
       "mid:not_done top:dependency_not_landed<mid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LandingState state;
    // The plan points into these tasks, so `state` has to live until both strings are built.
    state.tasks = c.tasks;
    auto plan = PlanLanding(state, c.task_id);
    EXPECT_EQ(Queue(plan), c.queue);
    // Tasks not done or without a result are listed before those held back, whatever the input
    // order: in the last case "mid" precedes "top".
    EXPECT_EQ(Skipped(plan), c.skipped);
  }
}

}  // namespace
}  // namespace store
