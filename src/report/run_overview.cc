/*
 * Shapes a run's stored overview for output: the JSON members of `data`, and short phrases for a
 * task's lease and a verify command's last result. The phrases take their inputs from one row each
 * and do not touch the JSON.
 */
#include "report/run_overview.h"

#include "protocol/to_json.h"
#include "report/relative_time.h"

namespace report {

std::string LeaseText(const store::TaskBoardRow& row, const Time& now) {
  if (!row.attempt) return "-";
  const std::string& s = row.attempt->status;
  // An attempt in any other status is not at work, so its lease is not shown.
  if (s != "dispatched" && s != "running" && s != "blocked") return "-";
  if (!row.lease_open) return "unclaimed";
  std::string when = RelativeTime(row.lease_expires_at, now);
  // A lease that ended 130 s ago gives "expired 2m ago".
  return row.lease_expires_at < now ? "expired " + when : "expires " + when;
}

std::string VerifyResultText(const store::VerifyCommandState& v) {
  if (v.last_result.empty()) return "not run yet";
  return v.last_result + " on attempt " + std::to_string(v.last_attempt_no);
}

std::string TaskCountsJson(const store::TaskCounts& counts) {
  protocol::JsonWriter w;
  store::WriteJson(w, counts);
  return w.Take();
}

protocol::Data RunOverviewData(const store::RunOverview& overview, OverviewTasks tasks) {
  protocol::Data data;
  data.SetJson("run", protocol::ToJson(overview.run));
  data.SetJson("task_counts", TaskCountsJson(overview.task_counts));
  // An empty task list is written as null, not as [].
  if (tasks == OverviewTasks::Include) data.SetJson("tasks", protocol::ToJsonListOrNull(overview.tasks));
  // Only a run whose tasks declare write scopes has the key.
  if (tasks == OverviewTasks::Include && !overview.task_paths.empty()) {
    protocol::JsonWriter w;
    w.BeginObject();
    for (const auto& [task, globs] : overview.task_paths) {
      // A task without globs still gets its key, with an empty array.
      w.Key(task).BeginArray();
      for (const auto& g : globs) w.String(g);
      w.EndArray();
    }
    w.EndObject();
    data.SetJson("task_paths", w.Take());
  }
  return data;
}

}  // namespace report
