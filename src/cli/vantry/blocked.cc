/*
 * Builds the read-only command that lists a run's blocked tasks with the question each one waits
 * on. One query feeds three renderings: JSON data, tab-separated lines, and a coloured table built
 * by a callback.
 */
#include "cli/frame/table.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {

std::unique_ptr<Command> NewBlockedCommand() {
  auto cmd = std::make_unique<Command>("blocked", "List blocked tasks and their latest question");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("run", "Run ID");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto blocked, vs.ListBlockedTasks(inv.String("run")));
    protocol::Data data;
    data.SetJson("blocked", protocol::ToJsonListOrNull(blocked));
    std::string text;
    for (const auto& b : blocked) text += b.task.task_id + "\t" + b.question.summary + "\n";
    if (blocked.empty()) text = "no blocked tasks\n";
    // The callback captures the locals by reference, so it is valid only while this action runs.
    // With nothing blocked it returns the plain sentence instead of a table with headers alone.
    return inv.Emit(data, text, [&] {
      if (blocked.empty()) return text;
      Table table({"TASK", "AGENT", "ATTEMPT", "ASKED", "QUESTION"});
      // Read once, so the ages in all rows are measured from the same moment.
      Time now = NowUtc();
      for (const auto& b : blocked)
        table.AddRow({Cell(b.task.task_id), Cell(b.attempt.assigned_to), Cell(std::to_string(b.attempt.attempt_no)),
                      Cell(RelativeTime(b.question.created_at, now), Colour::Dim),
                      Cell(b.question.summary, Colour::Yellow)});
      return table.Render(inv.OutputStyle(), inv.terminal().columns);
    });
  };
  return cmd;
}

}  // namespace cli::vantry
