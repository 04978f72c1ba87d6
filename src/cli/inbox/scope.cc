// scope: a worker widens its own task's write scope when the work needs
// files the plan did not name. The change is recorded with an event, the
// scheduler's holds follow at once, and the commit check of the attempt's
// worktree, when that worktree is on this machine, reads the wider scope from
// the next commit on.
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_command.h"
#include "protocol/json_writer.h"
#include "store/inbox/inbox_store.h"
#include "store/vantry/vantry_store.h"
#include "workspace/scope_hook.h"

#include <sys/stat.h>

namespace cli::inbox {

std::unique_ptr<Command> NewScopeCommand() {
  auto cmd = std::make_unique<Command>("scope", "Widen the write scope of your task (the paths it may change)");
  cmd->lost_connection = LostConnection::RunAgain;  // one transaction; adding a glob again adds nothing
  cmd->String("agent", "The thread's worker")
      .Required("thread", "Thread ID of the task")
      .StringArray("add", "A path glob to add (git pathspec glob from the repository's top); may be repeated")
      .Examples("inbox --agent bob scope --thread T --add 'src/auth/**' --add docs/auth.md");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto agent, RequireAgent(ActingAgent(inv), "agent is required"));
    if (inv.Strings("add").empty()) return Fail(InvalidInputError("--add GLOB is required"));
    TRY(store::NormalizePathGlobs(inv.Strings("add")));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    TRY_ASSIGN(auto thread_id, inbox.ResolveThreadId(inv.String("thread")));
    store::VantryStore vs(db);
    TRY_ASSIGN(auto widened, vs.WidenTaskScope({.thread_id = thread_id, .agent = agent, .globs = inv.Strings("add")}));
    db.Close();
    // The worktree's check reads its own copy of the scope.
    const std::string& worktree = widened.attempt.worktree_path;
    struct stat st {};
    if (!worktree.empty() && ::stat(worktree.c_str(), &st) == 0) {
      TRY(workspace::UpdateScopeGlobs(worktree, widened.paths), "update the worktree's scope check");
    }
    protocol::Data data;
    data.SetString("thread_id", thread_id);
    data.SetString("run_id", widened.attempt.run_id);
    data.SetString("task_id", widened.attempt.task_id);
    auto list = [](const std::vector<std::string>& items) {
      protocol::JsonWriter w;
      w.BeginArray();
      for (const auto& g : items) w.String(g);
      w.EndArray();
      return w.Take();
    };
    data.SetJson("paths", list(widened.paths));
    data.SetJson("added", list(widened.added));
    std::string text = widened.added.empty() ? "scope of task " + widened.attempt.task_id + " already has it"
                                             : "widened scope of task " + widened.attempt.task_id;
    std::string joined;
    for (const auto& g : widened.paths) joined += (joined.empty() ? "" : " ") + g;
    return inv.Emit(data, text + ": " + joined + "\n");
  };
  return cmd;
}

}  // namespace cli::inbox
