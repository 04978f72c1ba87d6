// stalled: the tasks of a run that nobody is working on, for the leader to
// rescue.
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {

std::string OlderThanHelp() {
  return "Count a dispatched task that nobody claimed as stalled after this long: a whole number with s, m, h or d, "
         "as in 90s, 10m, 2h or 1h30m";
}

std::unique_ptr<Command> NewStalledCommand() {
  auto cmd = std::make_unique<Command>("stalled", "List tasks whose latest attempt has nobody working on it");
  cmd->reads_only = true;
  cmd->Required("run", "Run ID").String("older-than", OlderThanHelp(), "10m");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto older_than, ParseDuration("older-than", inv.String("older-than")));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto stalled,
               vs.ListStalledTasks({.run_id = inv.String("run"), .task_id = "", .older_than = older_than}));
    protocol::Data data;
    data.SetJson("stalled", protocol::ToJson(stalled));
    std::string text;
    for (const auto& s : stalled) text += s.task.task_id + "\t" + s.thread.assigned_to + "\t" + s.reason + "\n";
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::vantry
