#include <csignal>
#include <iostream>

#include "cli/vantry/commands.h"
#include "serve/serve_command.h"

namespace {

// The one place that sees both cli and the board above it.
std::unique_ptr<cli::Command> NewVantryRoot() { return cli::vantry::NewRootCommand({&serve::NewServeCommand}); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed stdout is a write error, not a crash
  std::vector<std::string> args(argv + 1, argv + argc);
  const cli::Program program{&NewVantryRoot, cli::vantry::VantryProgram().lease_conflict_code};
  return cli::Execute(program, args, std::cout, std::cerr, cli::DetectTerminal());
}
