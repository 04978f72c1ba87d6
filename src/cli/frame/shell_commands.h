// The commands that serve the shell rather than the work: `completion bash|
// zsh|fish`, and two hidden ones, `__complete` (live values for the
// completion scripts) and `__manpage` (the manual page the build installs).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/frame/command.h"

namespace cli {

struct LiveValue {
  std::string value, description;
};
// Lists the live values of one kind from the database the invocation names.
using LiveCompleter = std::function<Result<std::vector<LiveValue>>(Invocation&, LiveValues)>;

void AddShellCommands(Command& root, LiveCompleter live);

}  // namespace cli
