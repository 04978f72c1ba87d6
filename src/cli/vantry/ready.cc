/*
 * Lists a run's tasks that can be dispatched, up to --limit, from one read of the store that feeds
 * the data, the tab-separated text and the table for a person. It writes nothing itself.
 */
#include "cli/frame/table.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {

std::unique_ptr<Command> NewReadyCommand() {
  auto cmd = std::make_unique<Command>("ready", "List tasks that are ready for dispatch");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("run", "Run ID").Int("limit", "Maximum number of tasks to list", 20);
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto tasks, vs.ListReadyTasks({.run_id = inv.String("run"), .limit = inv.Int("limit")}));
    protocol::Data data;
    data.SetJson("tasks", protocol::ToJsonListOrNull(tasks));
    std::string text;
    for (const auto& t : tasks) text += t.task_id + "\t" + t.priority + "\t" + t.title + "\n";
    if (tasks.empty()) text = "no ready tasks\n";
    return inv.Emit(data, text, [&] {
      // The text already reads "no ready tasks", which serves a person better than a table with
      // headings and no rows.
      if (tasks.empty()) return text;
      Table table({"TASK", "PRIORITY", "AGENT", "READY", "TITLE"});
      Time now = NowUtc();
      for (const auto& t : tasks) {
        Colour priority = t.priority == "high" ? Colour::Red : t.priority == "low" ? Colour::Dim : Colour::Plain;
        table.AddRow({Cell(t.task_id), Cell(t.priority, priority), Cell(t.default_to.empty() ? "-" : t.default_to),
                      Cell(RelativeTime(t.updated_at, now), Colour::Dim), Cell(t.title)});
      }
      std::string view = table.Render(inv.OutputStyle(), inv.terminal().columns);
      // The tasks read stop at the limit, so the total takes a second query, itself capped. If
      // that count fails, the table is still shown, just without the note.
      if (auto total = vs.CountReadyTasks(inv.String("run"), kListCountCap))
        view += inv.OutputStyle().Paint(LimitNote(tasks.size(), *total), Colour::Dim);
      return view;
    });
  };
  return cmd;
}

}  // namespace cli::vantry
