/*
 * Takes one command line from its arguments to an exit code. Execute first reads the error format
 * from the raw arguments, since parsing itself may fail, then builds the tree, parses, and answers
 * version or help or calls the action with an Invocation. Failures come back as a Status, and
 * exceptions are turned into one, so a single path at the end renders the error and picks the exit
 * code through Classify.
 */
#include "cli/frame/execute.h"

#include <exception>
#include <new>

#include "cli/frame/parser.h"
#include "cli/frame/version.h"

namespace cli {
namespace {

struct Classified {
  // A view that may point into the Program, so it must not outlive it; ErrorCodeForError returns a
  // copy.
  std::string_view code;
  int exit_code;
};

// Every failure's error code and exit code, by its kind. A lease conflict is
// named by the program ("lease_conflict" or "conflict").
Classified Classify(const Program& program, const Error& e) {
  // Several kinds share an exit code: bad input and bad state both give 30, and only the code word
  // tells them apart.
  switch (e.kind) {
    case ErrorKind::NoMatchingWork: return {"no_matching_work", 10};
    case ErrorKind::LeaseConflict: return {program.lease_conflict_code, 20};
    case ErrorKind::Usage:
    case ErrorKind::InvalidInput: return {"invalid_input", 30};
    case ErrorKind::InvalidState:
    case ErrorKind::NoActiveLease: return {"invalid_state", 30};
    case ErrorKind::RunNotFound:
    case ErrorKind::TaskNotFound:
    case ErrorKind::ThreadNotFound:
    case ErrorKind::MessageNotFound: return {"not_found", 40};
    case ErrorKind::Internal:
    case ErrorKind::Busy:
    case ErrorKind::Duplicate: break;
  }
  return {"internal_error", 50};
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Works on the raw words, without the flag declarations. The first match decides: "--json=false"
// followed by "--json" gives false.
bool HasJsonFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--json") return true;
    if (a.size() >= 7 && StartsWith(a, "--json=")) return !(a.size() >= 6 && a.ends_with("=false"));
  }
  return false;
}

int ExitCodeForError(const Error& e) {
  // The program affects only the code word, so an empty one will do: a lease conflict exits with
  // 20 whatever its name.
  static const Program kAny{nullptr, ""};
  return Classify(kAny, e).exit_code;
}

std::string ErrorCodeForError(const Program& program, const Error& e) { return std::string(Classify(program, e).code); }

OutputFormat OutputFormatOf(const std::vector<std::string>& args) {
  return HasJsonFlag(args) ? OutputFormat::Json : OutputFormat::Text;
}

// JSON errors go to `out`, where a caller expects the result document, and text errors to `err`. A
// failed JSON write is ignored, as Execute still returns the exit code.
void RenderError(const Program& program, std::ostream& out, std::ostream& err, OutputFormat format, const Error& e) {
  if (format == OutputFormat::Json) {
    (void)protocol::WriteJsonDocument(out, protocol::ErrorJson(ErrorCodeForError(program, e), e.Shown()));
    return;
  }
  err << e.Shown() << "\n";
  err.flush();
}

void AddDatabaseFlags(Command& root) {
  FlagSpec db;
  db.name = "db";
  // Not a path LocateDatabase opens as given: when the source is Default it searches instead.
  db.default_value = ".agents/coord.db";
  db.help = "SQLite database path";
  db.env = kDatabaseEnv;
  db.file_path = true;
  root.persistent_flags.push_back(db);
  FlagSpec json;
  json.name = "json";
  json.type = FlagType::Bool;
  json.default_value = "false";
  json.help = "Emit machine-readable JSON";
  root.persistent_flags.push_back(json);
}

void AddTerminalFlags(Command& root) {
  FlagSpec no_color;
  no_color.name = "no-color";
  no_color.type = FlagType::Bool;
  no_color.default_value = "false";
  no_color.help = "Print no colours on a terminal (also when NO_COLOR is set or TERM=dumb)";
  root.persistent_flags.push_back(no_color);
  FlagSpec color;
  color.name = "color";
  color.default_value = "auto";
  color.help =
      "When to colour: auto (on a terminal, unless NO_COLOR is set or TERM=dumb), always (the terminal view also "
      "through a pipe, for less -R) or never";
  color.choices = {"auto", "always", "never"};
  color.choice_rule = ChoiceRule::One;
  root.persistent_flags.push_back(color);
  // Local to the root, unlike the flags above, so LookupFlag on a subcommand does not find it.
  root.Bool("version", "Print the version and exit");
}

int Execute(const Program& program, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Terminal& terminal) {
  OutputFormat error_format = OutputFormatOf(args);
  auto run = [&]() -> Status {
    // The tree lives inside this lambda, and line.command is used only here, before it is
    // destroyed.
    std::unique_ptr<Command> root = program.build_root();
    TRY_ASSIGN(auto line, ReadCommandLine(*root, args));
    // Version and help return before an Invocation exists, so neither looks for a database.
    if (line.show_version) {
      out << root->name << " version " << ProgramVersion() << "\n";
      out.flush();
      return {};
    }
    if (line.show_help) {
      out << HelpText(*line.command);
      out.flush();
      return {};
    }
    Invocation inv(*line.command, line.values, out, err, terminal);
    // The command's asks_for_json can only be answered after parsing. Set before the action runs,
    // so that its failures, exceptions included, are also shown as JSON.
    if (inv.json()) error_format = OutputFormat::Json;
    return line.command->action(inv);
  };
  // Errors are values, but a library may still throw (an allocation that
  // fails, above all). Whatever escapes becomes an internal error, reported
  // like any other, instead of ending the process.
  Status result = [&]() -> Status {
    try {
      return run();
    } catch (const std::bad_alloc&) {
      // Caught ahead of std::exception, its base class, which would otherwise take it and word it
      // as an unexpected failure.
      return Fail(NewError("out of memory"));
    } catch (const std::exception& e) {
      return Fail(NewError(std::string("unexpected failure: ") + e.what()));
    } catch (...) {
      return Fail(NewError("unexpected failure"));
    }
  }();
  if (result) return 0;
  try {
    RenderError(program, out, err, error_format, result.error());
  } catch (...) {
    // Nothing more can be said; the exit code still tells.
  }
  // Worked out from the error itself, so it holds even when rendering threw.
  return Classify(program, result.error()).exit_code;
}

}  // namespace cli
