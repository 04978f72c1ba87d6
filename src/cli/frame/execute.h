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

// `terminal` says whether a person reads the streams; the default (no
// terminal) prints exactly the plain output.
int Execute(const Program& program, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Terminal& terminal = {});

bool HasJsonFlag(const std::vector<std::string>& args);
int ExitCodeForError(const Error& err);
std::string ErrorCodeForError(const Program& program, const Error& err);
enum class OutputFormat { Text, Json };
OutputFormat OutputFormatOf(const std::vector<std::string>& args);
void RenderError(const Program& program, std::ostream& out, std::ostream& err, OutputFormat format, const Error& e);

// The environment variable both programs read for the database path.
inline constexpr const char* kDatabaseEnv = "COORD_DB";

// Root commands carry the persistent flags every subcommand accepts:
// --db (default from $COORD_DB) and --json.
void AddDatabaseFlags(Command& root);
// --no-color and --color on every command, --version on the root.
void AddTerminalFlags(Command& root);

}  // namespace cli
