// The vantry command tree and one constructor per subcommand.
#pragma once

#include <memory>

#include "cli/frame/command.h"
#include "cli/frame/execute.h"

namespace cli::vantry {

std::unique_ptr<Command> NewRootCommand();
const Program& VantryProgram();

}  // namespace cli::vantry
