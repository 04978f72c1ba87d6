// The one place where failures become output and exit codes. Each program
// describes itself with a Program and hands its arguments to Execute.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/frame/command.h"

namespace cli {

struct Program {
  std::unique_ptr<Command> (*build_root)();
  std::string lease_conflict_code;  // "lease_conflict" in inbox, "conflict" in vantry
};

int Execute(const Program& program, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

bool HasJsonFlag(const std::vector<std::string>& args);
int ExitCodeForError(const Error& err);
std::string ErrorCodeForError(const Program& program, const Error& err);
enum class OutputFormat { Text, Json };
OutputFormat OutputFormatOf(const std::vector<std::string>& args);
void RenderError(const Program& program, std::ostream& out, std::ostream& err, OutputFormat format, const Error& e);

// Root commands carry the persistent flags every subcommand accepts.
void AddDatabaseFlags(Command& root);

}  // namespace cli
