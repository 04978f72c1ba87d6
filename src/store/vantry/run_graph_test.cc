/*
 * Checks the reasons MarkStuckTasks gives on small graphs built in memory, without a database.
 * Graph turns a short text form into tasks, Reasons runs the marking and keeps only the stuck
 * ones, and the test compares that map with the expected one for each case.
 */
#include "store/vantry/run_graph.h"

#include <gtest/gtest.h>

#include <map>

namespace store {
namespace {

// Tasks written as "id:status" with their dependencies.
std::vector<GraphTask> Graph(const std::vector<std::pair<std::string, std::vector<std::string>>>& shape) {
  std::vector<GraphTask> out;
  for (const auto& [node, deps] : shape) {
    GraphTask g;
    // The text is split at the first colon: "b:ready" gives id "b" and status "ready". Without a
    // colon the whole text would become both.
    g.task.task_id = node.substr(0, node.find(':'));
    g.task.status = node.substr(node.find(':') + 1);
    g.depends_on = deps;
    out.push_back(g);
  }
  return out;
}

// Takes its own copy of the tasks, since MarkStuckTasks edits them in place.
std::map<std::string, std::string> Reasons(std::vector<GraphTask> tasks) {
  MarkStuckTasks(tasks);
  std::map<std::string, std::string> out;
  for (const auto& t : tasks)
    if (!t.stuck_reason.empty()) out[t.task.task_id] = t.stuck_reason;
  return out;
}

TEST(RunGraph, StuckTasks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> graph;
    // Maps the id of each stuck task to its reason; an empty map means that no task may be stuck.
    std::map<std::string, std::string> stuck;
  } cases[] = {
      {"a healthy chain", {{"a:done", {}}, {"b:ready", {"a"}}, {"c:planned", {"b"}}}, {}},
      {"a two-task cycle",
       {{"a:planned", {"b"}}, {"b:planned", {"a"}}},
       {{"a", "on a dependency cycle: a -> b -> a"}, {"b", "on a dependency cycle: b -> a -> b"}}},
      {"a longer cycle and a task hanging off it",
       {{"a:planned", {"c"}}, {"b:planned", {"a"}}, {"c:planned", {"b"}}, {"d:planned", {"c"}}},
       {{"a", "on a dependency cycle: a -> c -> b -> a"},
        {"b", "on a dependency cycle: b -> a -> c -> b"},
        {"c", "on a dependency cycle: c -> b -> a -> c"},
        {"d", "waits on stuck task c"}}},
      {"failed and cancelled dependencies, and what waits on them",
       {{"a:failed", {}},
        {"b:planned", {"a"}},
        {"c:cancelled", {}},
        {"d:planned", {"c"}},
        {"e:planned", {"b"}},
        {"f:planned", {"e"}}},
       {{"b", "waits on failed task a"},
        {"d", "waits on cancelled task c"},
        {"e", "waits on stuck task b"},
        {"f", "waits on stuck task e"}}},
      {"only waiting tasks are stuck; a cycle through a done task is no cycle",
       {{"a:failed", {}}, {"b:running", {"a"}}, {"c:done", {"d"}}, {"d:planned", {"c"}}},
       {}},
      {"an edge to a missing task is ignored", {{"a:planned", {"ghost"}}}, {}},
  };
  // Whole maps are compared, so an unexpected reason fails a case just as a missing one does.
  // EXPECT_EQ lets the remaining cases run, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(Reasons(Graph(c.graph)), c.stuck) << c.name;
}

}  // namespace
}  // namespace store
