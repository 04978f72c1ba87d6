// `where`, in both programs: the database a command run here would use, and
// why that one.
#pragma once

#include <memory>
#include <string>

#include "cli/frame/command.h"

namespace cli {

// `program` names the program in the examples.
std::unique_ptr<Command> NewWhereCommand(const std::string& program);

}  // namespace cli
