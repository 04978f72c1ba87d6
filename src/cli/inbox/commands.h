// The inbox command tree and one constructor per subcommand.
#pragma once

#include <memory>

#include "cli/frame/command.h"
#include "cli/frame/execute.h"

namespace cli::inbox {

std::unique_ptr<Command> NewRootCommand();
const Program& InboxProgram();

std::unique_ptr<Command> NewInitCommand();

}  // namespace cli::inbox
