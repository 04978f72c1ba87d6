/*
 * Loads a run's tasks, dependency edges and landing results, and works out which planned tasks
 * cannot start. ReadRunGraph gathers the data with separate queries and then hands the tasks to
 * MarkStuckTasks. That labels them in three steps: dependency cycles first, then direct waits on
 * failed or cancelled tasks, then waits on tasks already labelled. The order decides which reason
 * is shown, because the later steps skip a task that has one. ShownStatus turns the landing fields
 * of done work into display text.
 */
#include "store/vantry/run_graph.h"

#include <algorithm>
#include <functional>
#include <map>

namespace store {
namespace {

bool Unfinished(const Task& t) { return t.status != "done" && t.status != "failed" && t.status != "cancelled"; }

// The shortest way from `from` back to itself along unfinished dependencies,
// as task ids ("a", "b", "a"); empty when there is none.
std::vector<std::string> CycleThrough(const std::vector<GraphTask>& tasks, const std::map<std::string, size_t>& index,
                                      size_t from) {
  // Holds the task index each task was reached from; -1 means none, which is why the elements are
  // signed.
  std::vector<long> parent(tasks.size(), -1);
  std::vector<size_t> queue = {from};
  std::vector<bool> seen(tasks.size(), false);
  // Breadth first, so the first edge found leading back to `from` closes a shortest cycle.
  for (size_t head = 0; head < queue.size(); ++head) {
    size_t at = queue[head];
    for (const auto& dep : tasks[at].depends_on) {
      // Throws for an id that is not in the index, so edges to unknown tasks must be removed
      // before this is called.
      size_t next = index.at(dep);
      if (!Unfinished(tasks[next].task)) continue;
      if (next == from) {
        std::vector<std::string> path = {tasks[from].task.task_id};
        // The parents lead backwards from the closing task. For a -> c -> b -> a this collects a,
        // b, c; reversing all but the first gives a, c, b, and the final push adds the closing a.
        // A task depending on itself skips the loop and yields a, a.
        for (long p = static_cast<long>(at); p != -1 && static_cast<size_t>(p) != from;
             p = parent[static_cast<size_t>(p)])
          path.push_back(tasks[static_cast<size_t>(p)].task.task_id);
        std::reverse(path.begin() + 1, path.end());
        path.push_back(tasks[from].task.task_id);
        return path;
      }
      if (seen[next]) continue;
      seen[next] = true;
      parent[next] = static_cast<long>(at);
      queue.push_back(next);
    }
  }
  return {};
}

}  // namespace

void MarkStuckTasks(std::vector<GraphTask>& tasks) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < tasks.size(); ++i) index[tasks[i].task.task_id] = i;
  for (auto& t : tasks) {
    // Earlier results are dropped so the function can run again on the same tasks. Removing
    // unknown ids also protects the index[dep] lookups below, which would otherwise insert the id
    // with index 0 and point at the first task.
    t.stuck_reason.clear();
    t.cycle.clear();
    std::erase_if(t.depends_on, [&](const std::string& d) { return !index.contains(d); });
  }

  for (auto& t : tasks) {
    if (t.task.status != "planned") continue;
    // Each planned task gets its own search, so its cycle text starts and ends with its own id.
    t.cycle = CycleThrough(tasks, index, index[t.task.task_id]);
    if (t.cycle.empty()) continue;
    std::string text;
    for (const auto& id : t.cycle) text += (text.empty() ? "" : " -> ") + id;
    t.stuck_reason = "on a dependency cycle: " + text;
  }
  for (auto& t : tasks) {
    if (t.task.status != "planned" || !t.stuck_reason.empty()) continue;
    for (const auto& dep : t.depends_on) {
      const Task& d = tasks[index[dep]].task;
      // The first failed or cancelled dependency in list order names the reason.
      if (d.status == "failed" || d.status == "cancelled") {
        t.stuck_reason = "waits on " + d.status + " task " + d.task_id;
        break;
      }
    }
  }
  // Waiting on a stuck task is being stuck; repeat until nothing changes.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& t : tasks) {
      if (t.task.status != "planned" || !t.stuck_reason.empty()) continue;
      for (const auto& dep : t.depends_on) {
        if (!tasks[index[dep]].stuck_reason.empty()) {
          t.stuck_reason = "waits on stuck task " + dep;
          changed = true;
          break;
        }
      }
    }
  }
}

Result<RunGraph> ReadRunGraph(db::Db& db, std::string_view run_id) {
  RunGraph graph;
  TRY_ASSIGN(graph.run, SelectRun(db, run_id));
  TRY_ASSIGN(auto tasks, ListTasksForRun(db, run_id));
  for (auto& t : tasks) graph.tasks.push_back(GraphTask{std::move(t), {}, {}, {}});
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT task_id, depends_on_task_id FROM task_dependencies WHERE run_id = ?"
                      " ORDER BY task_id, depends_on_task_id",
                      run_id),
             "query dependencies");
  TRY(stmt.ForEach([&](db::Row& r) {
    std::string task_id = r.Text();
    std::string depends_on = r.Text();
    // Rows come sorted by both ids, so each task's list ends up in id order.
    for (auto& t : graph.tasks)
      if (t.task.task_id == task_id) t.depends_on.push_back(depends_on);
  }),
      "iterate dependencies");
  // Done work: code work (its latest attempt has a branch) that recorded no
  // result, and where a result stands on the landing branch.
  TRY_ASSIGN(auto done,
             db.Query("SELECT t.task_id, COALESCE(a.branch_name, '') <> '' AND COALESCE(a.result_commit, '') = '',"
                      " COALESCE(al.state, '') FROM tasks t" +
                          LatestAttemptJoin(JoinKind::Inner) +
                          " LEFT JOIN attempt_landings al ON al.run_id = a.run_id AND al.task_id = a.task_id"
                          "  AND al.attempt_no = a.attempt_no"
                          " WHERE t.run_id = ? AND t.status = 'done'",
                      run_id),
             "query results");
  // The pointers stay valid because graph.tasks is not resized after this point.
  std::map<std::string, GraphTask*, std::less<>> by_id;
  for (auto& t : graph.tasks) by_id.emplace(t.task.task_id, &t);
  TRY(done.ForEach([&](db::Row& r) {
    std::string task_id = r.Text();
    const bool no_result = r.Int() != 0;
    std::string land_state = r.Text();
    if (auto it = by_id.find(task_id); it != by_id.end()) {
      it->second->no_result = no_result;
      it->second->land_state = std::move(land_state);
    }
  }),
      "iterate results");
  MarkStuckTasks(graph.tasks);
  return graph;
}

std::string ShownStatus(const Task& task, bool no_result, std::string_view land_state) {
  if (task.status != "done") return task.status;
  // A missing result takes precedence over any landing state. An empty or unlisted landing state
  // falls through to plain "done".
  if (no_result) return "done, no result";
  if (land_state == "landed") return "done, landed";
  if (land_state == "conflict") return "done, land failed: conflict";
  if (land_state == "check_failed") return "done, land failed: check failed";
  return task.status;
}

}  // namespace store
