#include "report/run_overview.h"

#include "protocol/to_json.h"
#include "report/relative_time.h"

namespace report {

std::string LeaseText(const store::TaskBoardRow& row, const Time& now) {
  if (!row.attempt) return "-";
  const std::string& s = row.attempt->status;
  if (s != "dispatched" && s != "running" && s != "blocked") return "-";
  if (!row.lease_open) return "unclaimed";
  std::string when = RelativeTime(row.lease_expires_at, now);
  return row.lease_expires_at < now ? "expired " + when : "expires " + when;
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
  if (tasks == OverviewTasks::Include) data.SetJson("tasks", protocol::ToJsonListOrNull(overview.tasks));
  return data;
}

}  // namespace report
