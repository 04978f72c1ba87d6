/*
 * Opening the database is the whole of the work here: the `init` action reports success once
 * OpenDatabase has returned without an error, and names the target in the form that
 * db::ShownTarget gives it.
 */
#include "cli/inbox/commands.h"
#include "db/target.h"

namespace cli::inbox {

std::unique_ptr<Command> NewInitCommand() {
  auto cmd = std::make_unique<Command>("init", "Initialize the shared SQLite database schema");
  cmd->lost_connection = LostConnection::RunAgain;  // the schema is applied once however often it is asked
  cmd->action = [](Invocation& inv) -> Status {
    TRY(inv.OpenDatabase());
    protocol::Data data;
    const std::string shown = db::ShownTarget(inv.db_target());
    data.SetString("db_path", shown);
    data.SetString("status", "initialized");
    return inv.Emit(data, "initialized database: " + shown + "\n");
  };
  return cmd;
}

}  // namespace cli::inbox
