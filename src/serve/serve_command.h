// `vantry serve`: the read-only live board of the database, in a browser.
// It lives above cli, so the vantry program's entry point adds it to the
// command tree (see cmd/vantry/main.cc).
#pragma once

#include <memory>

#include "cli/frame/command.h"

namespace serve {

std::unique_ptr<cli::Command> NewServeCommand();

}  // namespace serve
