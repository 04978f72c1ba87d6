#include "cli/frame/execute.h"

#include "cli/frame/parser.h"
#include "protocol/cli_error.h"

namespace cli {
namespace {

using store::Sentinel;

struct Classified {
  std::string code;
  int exit_code;
};

Classified Classify(const Program& program, const Error& e) {
  if (e.cli) return {e.cli->code, e.cli->exit_code};
  if (isUsageError(e)) return {"invalid_input", 30};
  switch (e.sentinel) {
    case Sentinel::LeaseConflict: return {program.lease_conflict_code, 20};
    case Sentinel::RunNotFound:
    case Sentinel::TaskNotFound:
    case Sentinel::ThreadNotFound:
    case Sentinel::MessageNotFound: return {"not_found", 40};
    case Sentinel::InvalidInput: return {"invalid_input", 30};
    case Sentinel::InvalidState:
    case Sentinel::NoActiveLease: return {"invalid_state", 30};
    case Sentinel::None: break;
  }
  return {"internal_error", 50};
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool hasJSONFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--json") return true;
    if (a.size() >= 7 && StartsWith(a, "--json=")) return !(a.size() >= 6 && a.ends_with("=false"));
  }
  return false;
}

bool isUsageError(const Error& e) {
  const std::string& t = e.message;
  return StartsWith(t, "required flag(s)") || StartsWith(t, "unknown flag:") || StartsWith(t, "unknown command ") ||
         t.find(" accepts ") != std::string::npos || t.find("invalid argument ") != std::string::npos;
}

int exitCodeForError(const Error& e) {
  static const Program kAny{nullptr, ""};
  return Classify(kAny, e).exit_code;
}

std::string errorCodeForError(const Program& program, const Error& e) { return Classify(program, e).code; }

std::string errorMessage(const Error& e) { return e.cli ? e.cli->message : e.message; }

void renderError(const Program& program, std::ostream& out, std::ostream& err, bool json_output, const Error& e) {
  if (json_output) {
    (void)protocol::WriteJSON(out, protocol::ErrorJson(errorCodeForError(program, e), errorMessage(e)));
    return;
  }
  err << errorMessage(e) << "\n";
  err.flush();
}

void AddDatabaseFlags(Command& root) {
  root.persistent_flags.push_back(FlagSpec{"db", FlagType::String, ".agents/coord.db", "SQLite database path", false});
  root.persistent_flags.push_back(FlagSpec{"json", FlagType::Bool, "false", "Emit machine-readable JSON", false});
}

int Execute(const Program& program, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::unique_ptr<Command> root = program.build_root();
  auto run = [&]() -> Status {
    auto line = ParseCommandLine(*root, args);
    if (!line) return Fail(line.error());
    if (line->show_help) {
      out << HelpText(*line->command);
      out.flush();
      return {};
    }
    if (auto st = CheckRequiredFlags(*line); !st) return st;
    Invocation inv(*line->command, line->values, out, err);
    return line->command->action(inv);
  };
  Status result = run();
  if (result) return 0;
  renderError(program, out, err, hasJSONFlag(args), result.error());
  return Classify(program, result.error()).exit_code;
}

}  // namespace cli
