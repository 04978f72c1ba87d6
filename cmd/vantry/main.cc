#include <csignal>
#include <iostream>

#include "cli/vantry/commands.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed stdout is a write error, not a crash
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Execute(cli::vantry::VantryProgram(), args, std::cout, std::cerr, cli::DetectTerminal());
}
