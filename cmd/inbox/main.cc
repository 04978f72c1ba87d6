#include <csignal>
#include <iostream>

#include "cli/inbox/commands.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed stdout is a write error, not a crash
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Execute(cli::inbox::InboxProgram(), args, std::cout, std::cerr, cli::DetectTerminal());
}
