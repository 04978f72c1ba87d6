// The program's manual page in roff (man(7) macros), drawn from the command
// tree: every visible command with its flags, the environment, the exit
// codes and the examples. The build writes it from the built program.
#pragma once

#include <string>
#include <string_view>

#include "cli/frame/command.h"

namespace cli {

std::string ManPage(const Command& root, std::string_view version);

}  // namespace cli
