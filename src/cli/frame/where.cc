#include "cli/frame/where.h"

#include "base/files.h"

namespace cli {

std::unique_ptr<Command> NewWhereCommand(const std::string& program) {
  auto cmd = std::make_unique<Command>("where", "Show which database commands use here, and why");
  cmd->lost_connection = LostConnection::RunAgain;  // reads only
  cmd->reads_only = true;
  cmd->Examples(program +
                " where\n"
                "# from a worker's worktree: the repository's database\n"
                "cd \"$worktree_path\" && " +
                program + " where --json");
  cmd->action = [](Invocation& inv) -> Status {
    const DatabaseLocation& location = inv.Database();
    TRY_ASSIGN(auto path, AbsolutePath(location.path));
    std::string reason(DatabaseChoiceText(location.choice));
    protocol::Data data;
    data.SetString("db", path);
    data.SetString("reason", reason);
    return inv.Emit(data, path + " (" + reason + ")\n");
  };
  return cmd;
}

}  // namespace cli
