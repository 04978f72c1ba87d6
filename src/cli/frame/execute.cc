#include "cli/frame/execute.h"

#include <chrono>
#include <exception>
#include <new>
#include <ostream>
#include <random>
#include <streambuf>
#include <thread>

#include "cli/frame/parser.h"
#include "cli/frame/version.h"
#include "report/error_code.h"

namespace cli {
namespace {

// The table lives below cli, where the board answers from it too.
report::ErrorClass Classify(const Program& program, const Error& e) {
  return report::ClassifyError(e, program.lease_conflict_code);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Counts the bytes that pass through to another stream's buffer: a command
// that has printed something is not run again.
class CountingBuffer : public std::streambuf {
 public:
  explicit CountingBuffer(std::streambuf* to) : to_(to) {}
  size_t written() const { return written_; }

 protected:
  int overflow(int c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    ++written_;
    return to_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    written_ += static_cast<size_t>(n);
    return to_->sputn(s, n);
  }
  int sync() override { return to_->pubsync(); }

 private:
  std::streambuf* to_;
  size_t written_ = 0;
};

// A command whose connection to a database server broke before its commit
// was sent saved nothing in that transaction; one that declared itself
// safe to run again (one transaction, or idempotent) runs again, whole, on
// a new connection (a server that restarted, a pooler that dropped it), up
// to this many runs in all, with a short pause between, unless it printed
// something already. Any other does not know what its earlier transactions
// and its work beside the database left, and says so.
constexpr int kRunsAfterALostConnection = 3;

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
  db.default_value = ".agents/coord.db";
  db.help =
      "The database: a SQLite file path or a postgres:// URI. Without it, $COORD_DB; else the nearest "
      ".agents/coord.db in this directory or one above; else the one at the top of the git repository's main "
      "worktree; else a new one here";
  db.env = kDatabaseEnv;
  db.file_path = true;
  db.empty_refusal = "--db is empty: name a SQLite file path or a postgres:// URI";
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
    std::unique_ptr<Command> root = program.build_root();
    TRY_ASSIGN(auto line, ReadCommandLine(*root, args));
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
    CountingBuffer counted(out.rdbuf());
    std::ostream counted_out(&counted);
    for (int run = 1;; ++run) {
      Invocation inv(*line.command, line.values, counted_out, err, terminal);
      if (inv.json()) error_format = OutputFormat::Json;
      Status done = line.command->action(inv);
      if (done || !done.error().Is(ErrorKind::ConnectionLost)) return done;
      if (line.command->lost_connection != LostConnection::RunAgain) return Fail(OutcomeUnknownError(done.error()));
      if (run == kRunsAfterALostConnection || counted.written() > 0) return done;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * run + static_cast<int>(std::random_device{}() % 50)));
    }
  };
  // Errors are values, but a library may still throw (an allocation that
  // fails, above all). Whatever escapes becomes an internal error, reported
  // like any other, instead of ending the process.
  Status result = [&]() -> Status {
    try {
      return run();
    } catch (const std::bad_alloc&) {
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
  return Classify(program, result.error()).exit_code;
}

}  // namespace cli
