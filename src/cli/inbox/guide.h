// The guide to the commands an agent uses on its thread, drawn from the
// command tree: printed by `inbox guide` and opening every prompt that
// `inbox work` writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/frame/command.h"

namespace cli::inbox {

// `audience`: "worker" or "leader".
std::string GuideText(const Command& root, std::string_view audience);

std::unique_ptr<Command> NewGuideCommand();

}  // namespace cli::inbox
