// prune: removes the closed threads that belong to no run and were last
// changed longer ago than --closed-before, with their messages, artifacts'
// rows (not their files), read cursors, leases and events.
#include "cli/frame/inputs.h"
#include "cli/frame/prune.h"
#include "cli/inbox/commands.h"
#include "protocol/to_json.h"
#include "store/inbox/inbox_store.h"

namespace cli::inbox {

std::unique_ptr<Command> NewPruneCommand() {
  auto cmd = std::make_unique<Command>("prune", "Remove old closed threads that belong to no run");
  cmd->lost_connection = LostConnection::Report;  // the transaction, then the vacuum
  cmd->Required("closed-before",
                "Threads done, failed or cancelled longer ago than this: a whole number with s, m, h or d, as in "
                "7d, 24h or 90m");
  AddPruneFlags(*cmd);
  cmd->Examples(
      "# what would go\n"
      "inbox prune --closed-before 30d --dry-run\n"
      "inbox prune --closed-before 30d");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto older_than, ParseDuration("closed-before", inv.String("closed-before")));
    const store::PruneThreadsInput input{.older_than = older_than, .mode = PruneModeOf(inv)};
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    TRY_ASSIGN(auto removed, inbox.PruneClosedThreads(input));
    protocol::Data data;
    TRY_ASSIGN(auto space_line, ReclaimAfterPrune(inv, db, data));
    data.SetJson("removed", protocol::ToJson(removed));
    std::string text = input.mode == store::PruneMode::DryRun ? "would prune " : "pruned ";
    text.append(std::to_string(store::RowsOf(removed, "threads"))).append(" closed threads: ");
    text.append(store::PruneCountsText(removed)).append("\n");
    return inv.Emit(data, text + space_line);
  };
  return cmd;
}

}  // namespace cli::inbox
