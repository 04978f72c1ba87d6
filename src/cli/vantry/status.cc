#include "cli/frame/database.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "store/vantry_store.h"

namespace cli::vantry {

std::unique_ptr<Command> NewStatusCommand() {
  auto cmd = std::make_unique<Command>("status", "Show task state summary for the run");
  cmd->Required("run", "Run ID");
  cmd->action = [](Invocation& inv) -> Status {
    auto db = openVantryDB(inv.db_path());
    if (!db) return Fail(db.error());
    store::VantryStore vs(*db);
    auto overview = vs.GetRunOverview(inv.String("run"));
    if (!overview) return Fail(overview.error());
    protocol::Data data;
    data.SetJson("run", protocol::ToJson(overview->run));
    data.SetJson("task_counts", TaskCountsJson(overview->task_counts));
    data.SetJson("tasks", protocol::ToJsonListOrNull(overview->tasks));
    std::string text = RunStatusLine(overview->run);
    for (const auto& t : overview->tasks) text += t.task_id + "\t" + t.status + "\t" + t.title + "\n";
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::vantry
