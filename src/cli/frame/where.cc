/*
 * Reports the database location the invocation has settled on, together with the reason for the
 * choice. It asks for the location only and does not open the database itself.
 */
#include "cli/frame/where.h"

#include "base/files.h"
#include "db/target.h"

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
    // A file as an absolute path; a server's URI is no path to resolve.
    std::string target = location.target;
    if (!db::IsServerLocation(target)) {
      TRY_ASSIGN(target, AbsolutePath(target));
    }
    // Data and text are built from the same shown form and reason, so the two outputs cannot
    // disagree.
    const std::string shown = db::ShownTarget(target);
    std::string reason(DatabaseChoiceText(location.choice));
    protocol::Data data;
    data.SetString("db", shown);
    data.SetString("reason", reason);
    return inv.Emit(data, shown + " (" + reason + ")\n");
  };
  return cmd;
}

}  // namespace cli
