// Shell completion scripts drawn from the command tree: subcommands, flags
// with their help, the fixed vocabularies of flag values, and the live values
// (threads, runs, tasks) the scripts ask the program for through its hidden
// `__complete` command.
#pragma once

#include <string>

#include "cli/frame/command.h"

namespace cli {

enum class Shell { Bash, Zsh, Fish };

std::string CompletionScript(const Command& root, Shell shell);

}  // namespace cli
