// Both programs' command trees: what each command declares for a
// connection to the database server that breaks.
#include <gtest/gtest.h>

#include "cli/inbox/commands.h"
#include "cli/vantry/commands.h"

namespace {

std::vector<std::unique_ptr<cli::Command>> Roots() {
  std::vector<std::unique_ptr<cli::Command>> roots;
  roots.push_back(cli::inbox::NewRootCommand());
  roots.push_back(cli::vantry::NewRootCommand());
  return roots;
}

// A new command must say whether running it again whole is safe; left
// unsaid, a lost connection would be reported as of unknown outcome where
// a rerun could have answered.
TEST(CommandTree, EveryCommandDeclaresWhetherItMayRunAgainAfterALostConnection) {
  for (const auto& root : Roots()) {
    cli::ForEachCommand(static_cast<const cli::Command&>(*root), [](const cli::Command& c) {
      if (!c.Runnable()) return;
      EXPECT_NE(c.lost_connection, cli::LostConnection::Undeclared) << c.Path();
    });
  }
}

// The commands of several transactions with git work between them: run
// again whole, each would report only what the second run did.
TEST(CommandTree, CommandsOfSeveralTransactionsAreNeverRunAgainWhole) {
  const auto roots = Roots();
  for (const std::string path : {"vantry land", "vantry cleanup", "vantry dispatch", "vantry prune", "inbox prune"}) {
    bool found = false;
    for (const auto& root : roots) {
      cli::ForEachCommand(static_cast<const cli::Command&>(*root), [&](const cli::Command& c) {
        if (c.Path() != path) return;
        found = true;
        EXPECT_EQ(c.lost_connection, cli::LostConnection::Report) << path;
      });
    }
    EXPECT_TRUE(found) << path;
  }
}

}  // namespace
