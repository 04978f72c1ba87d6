#include "cli/inbox/commands.h"

namespace cli::inbox {

std::unique_ptr<Command> NewInitCommand() {
  auto cmd = std::make_unique<Command>("init", "Initialize the shared SQLite database schema");
  cmd->lost_connection = LostConnection::RunAgain;  // the schema is applied once however often it is asked
  cmd->action = [](Invocation& inv) -> Status {
    TRY(inv.OpenDatabase());
    protocol::Data data;
    data.SetString("db_path", inv.db_path());
    data.SetString("status", "initialized");
    return inv.Emit(data, "initialized database: " + inv.db_path() + "\n");
  };
  return cmd;
}

}  // namespace cli::inbox
