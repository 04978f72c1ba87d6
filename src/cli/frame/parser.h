// Command-line parsing: selects the subcommand from the words of the line,
// parses the flags visible on it (anywhere on the line, "--" ends them), and
// renders help. The error texts are part of the programs' contract.
#pragma once

#include <string>
#include <vector>

#include "cli/frame/command.h"

namespace cli {

struct ParsedLine {
  const Command* command = nullptr;
  FlagValues values;
  bool show_help = false;  // --help, -h, the help command, or a command that only groups others
  bool show_version = false;  // --version on the root
};

Result<ParsedLine> ParseCommandLine(const Command& root, const std::vector<std::string>& args);

// Checks required flags of the selected command, after parsing:
// "required flag(s) "a", "b" not set" with the names in order.
Status CheckRequiredFlags(const ParsedLine& line);

// Checks the flags that have a fixed vocabulary (FlagSpec::choice_rule):
// a word outside it is invalid input naming the word and the vocabulary.
Status CheckFlagChoices(const ParsedLine& line);

// The whole reading of a command line before anything runs: parses it and,
// unless it asks for the version or help, checks the required flags and the
// vocabularies. Opens
// nothing and runs no action, so any input is safe to give it.
Result<ParsedLine> ReadCommandLine(const Command& root, const std::vector<std::string>& args);

std::string HelpText(const Command& command);

}  // namespace cli
