#include "cli/vantry/output.h"

namespace cli::vantry {

std::string TaskCountsJson(const store::TaskCounts& counts) {
  protocol::JsonWriter w;
  store::WriteJson(w, counts);
  return w.Take();
}

Status EmitRunOverview(Invocation& inv, OverviewTasks tasks) {
  TRY_ASSIGN(auto db, inv.OpenDatabase());
  store::VantryStore vs(db);
  TRY_ASSIGN(auto overview, vs.GetRunOverview(inv.String("run")));
  protocol::Data data;
  data.SetJson("run", protocol::ToJson(overview.run));
  data.SetJson("task_counts", TaskCountsJson(overview.task_counts));
  std::string text = "run " + overview.run.run_id + " status " + overview.run.status + "\n";
  if (tasks == OverviewTasks::Include) {
    data.SetJson("tasks", protocol::ToJsonListOrNull(overview.tasks));
    for (const auto& t : overview.tasks) text += t.task_id + "\t" + t.status + "\t" + t.title + "\n";
  }
  return inv.Emit(data, text);
}

void SetAttemptThreadData(protocol::Data& data, const store::Task& task, const store::TaskAttempt& attempt,
                          const store::Thread& thread, const store::Message& message) {
  data.SetJson("task", protocol::ToJson(task));
  data.SetJson("attempt", protocol::ToJson(attempt));
  data.SetJson("thread", protocol::ToJson(thread));
  data.SetJson("message", protocol::ToJson(message));
}

}  // namespace cli::vantry
