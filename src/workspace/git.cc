#include "workspace/git.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace workspace {
namespace {

// Variables through which a caller's environment could point git at another
// repository, work tree, index or object store than the directory we pass.
constexpr std::string_view kClearedVariables[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
};

// Set for every child: git runs outside the terminal's foreground group, so
// a prompt for credentials could never be answered; git fails at once instead.
constexpr std::string_view kNoPrompt = "GIT_TERMINAL_PROMPT=0";

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// git's subcommand as a person names it: "worktree add", "status",
// "commit-tree". Global options before it ("-c x=y", "--git-dir=...") are
// skipped; the second word counts only for commands made of two.
std::string CommandName(const std::vector<std::string>& args) {
  constexpr std::string_view kTwoWordCommands[] = {"worktree", "stash", "remote", "submodule", "notes", "bisect"};
  size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) {
    bool takes_value = args[i] == "-c" || args[i] == "-C";
    i += takes_value ? 2 : 1;
  }
  if (i >= args.size()) return "";
  std::string name = args[i];
  bool two_words =
      std::find(std::begin(kTwoWordCommands), std::end(kTwoWordCommands), name) != std::end(kTwoWordCommands);
  if (two_words && i + 1 < args.size() && !args[i + 1].starts_with('-')) name += " " + args[i + 1];
  return name;
}

enum class Ending { Exited, TimedOut, Signalled };

struct ChildRun {
  std::string output;
  std::string run_error;  // empty when the program ran and exited 0
  Ending ending = Ending::Exited;
};

// Runs the program to its end or the limit. A signal passed on to its group
// meanwhile ends it, and is then delivered to us (by default ending this
// process too, once the group is gone).
ChildRun RunUnderLimit(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
                       std::chrono::seconds limit, const std::string& dir = "") {
  ProcessSpec wanted{.argv = std::move(argv), .env = extra_env, .withheld = {}, .dir = dir, .output_file = {}};
  wanted.env.emplace_back(kNoPrompt);
  for (std::string_view name : kClearedVariables) wanted.withheld.emplace_back(name);
  ChildRun run;
  auto child = ChildProcess::Start(wanted);
  if (!child) {
    run.run_error = child.error().message;
    return run;
  }
  ChildProcess& c = **child;
  if (!c.WaitUntil(ChildProcess::Clock::now() + limit)) {
    run.ending = c.interruption() != 0 ? Ending::Signalled : Ending::TimedOut;
    c.Stop();
  } else if (c.interruption() != 0) {
    run.ending = Ending::Signalled;
  }
  run.output = std::move(c.output());
  if (run.ending == Ending::Signalled) {
    c.RedeliverInterruption();
    run.run_error = "interrupted";
  } else if (run.ending == Ending::TimedOut) {
    run.run_error = "timed out";
  } else {
    run.run_error = c.Describe();
  }
  return run;
}

}  // namespace

Result<std::chrono::seconds> GitTimeLimit() {
  const char* value = std::getenv(kGitTimeoutEnv);
  if (value == nullptr || *value == '\0') return kDefaultGitTimeout;
  std::string_view text = TrimSpace(value);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 1000000000) {
    return Fail(KindError(
        ErrorKind::InvalidInput,
        std::string(kGitTimeoutEnv) + " must be a whole number of seconds from 1 to 1000000000, not " + Quote(value)));
  }
  return std::chrono::seconds(seconds);
}

Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args, const GitOptions& options) {
  TRY_ASSIGN(auto limit, GitTimeLimit());
  std::vector<std::string> argv{"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildRun run = RunUnderLimit(std::move(argv), options.env, limit);
  if (run.ending == Ending::TimedOut) {
    return Fail(NewError("git " + CommandName(args) + " timed out after " + std::to_string(limit.count()) + " s"));
  }
  if (run.run_error.empty()) return std::move(run.output);
  std::string message(TrimSpace(run.output));
  if (message.empty() || run.ending == Ending::Signalled) message = run.run_error;
  return Fail(NewError("git " + JoinArgs(args) + ": " + message));
}

Result<ShellRun> RunShellCommand(const std::string& dir, const std::string& command) {
  TRY_ASSIGN(auto limit, GitTimeLimit());
  ChildRun run = RunUnderLimit({"sh", "-c", command}, {}, limit, dir);
  if (run.ending == Ending::Signalled) return Fail(NewError("sh -c " + Quote(command) + ": interrupted"));
  if (run.ending == Ending::Exited && run.run_error.starts_with("start ")) {
    return Fail(NewError("sh -c " + Quote(command) + ": " + run.run_error));
  }
  ShellRun out;
  out.output = std::move(run.output);
  if (run.ending == Ending::TimedOut) {
    out.failure = "timed out after " + std::to_string(limit.count()) + " s";
  } else {
    out.failure = std::move(run.run_error);
  }
  return out;
}

Result<ShellRun> RunShellCommandWithInput(const std::string& dir, const std::string& command, const std::string& input,
                                          std::chrono::seconds limit) {
  // The input goes through a file of its own that the shell reads from
  // before the command runs; the file is gone when the command has ended.
  char path[] = "/tmp/coord-input-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return Fail(NewError("sh -c " + Quote(command) + ": make its input file: " + std::strerror(errno)));
  ::close(fd);
  struct Remove {
    const char* p;
    ~Remove() { ::unlink(p); }
  } remove{path};
  TRY(WriteFileAtomically(path, input, 0600), "write the command's input");
  ChildRun run = RunUnderLimit({"sh", "-c", "exec < " + ShellQuote(path) + "\n" + command}, {}, limit, dir);
  if (run.ending == Ending::Signalled) return Fail(NewError("sh -c " + Quote(command) + ": interrupted"));
  if (run.ending == Ending::Exited && run.run_error.starts_with("start ")) {
    return Fail(NewError("sh -c " + Quote(command) + ": " + run.run_error));
  }
  ShellRun out;
  out.output = std::move(run.output);
  out.failure = run.ending == Ending::TimedOut ? "timed out after " + std::to_string(limit.count()) + " s"
                                               : std::move(run.run_error);
  return out;
}

}  // namespace workspace
