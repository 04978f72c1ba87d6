// Runs the git executable as a child process, always from an argument vector
// and never through a shell. The child reads /dev/null, writes standard output
// and standard error into one pipe, inherits none of our other descriptors and
// does not see the caller's repository-selecting environment (GIT_DIR and
// friends), so it works on exactly the directory it is given.
//
// Every child runs under a time limit, in a process group of its own
// (ChildProcess, base/process.h), so that a hook or filter that hangs
// (waiting on the network, on a prompt nobody answers) is stopped together
// with everything it started: at the limit the group gets SIGTERM, and
// SIGKILL after a short grace. The group dies with us when we die, however
// we die: a SIGINT, SIGTERM, SIGHUP or SIGQUIT that ends this process is
// passed on to the group first, and when we are killed outright the group's
// guard kills it. What git leaves running in its group when it exits (a
// hook's background job) is ended then.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace workspace {

// The environment variable that sets the time limit of every git command, in
// whole seconds, and the limit without it.
inline constexpr const char* kGitTimeoutEnv = "VANTRY_GIT_TIMEOUT";
inline constexpr std::chrono::seconds kDefaultGitTimeout{600};

// The limit that applies now: VANTRY_GIT_TIMEOUT when set, else the default.
// A value that is not a whole number of seconds from 1 to 1000000000 is
// invalid input.
Result<std::chrono::seconds> GitTimeLimit();

struct GitOptions {
  // "NAME=value" entries for this one child, set after the caller's
  // repository-selecting variables were cleared: a temporary index, or the
  // git directory and work tree of a directory git no longer knows.
  std::vector<std::string> env;
};

// `git -C <dir> <args...>`. Success: the combined output, unchanged (callers
// trim it themselves). Failure (could not start, killed, non-zero exit):
// "git <args joined by blanks>: <combined output trimmed, or the run error>";
// past the time limit "git <command> timed out after <n> s", where the
// command is git's subcommand ("worktree add", "status").
// `dir` follows -C, so git takes it as the directory whatever its text.
Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args,
                           const GitOptions& options = {});

// A command of the user's (a land's check) run through `sh -c` in `dir`, under
// the same time limit, process group and environment as git. The error is
// only for a command that could not be started or was interrupted; how it
// ended is in the result.
struct ShellRun {
  std::string output;   // standard output and error, in one
  std::string failure;  // empty after exit 0, else "exit status 2", "timed out after 600 s", ...
};
Result<ShellRun> RunShellCommand(const std::string& dir, const std::string& command);

// The same with `input` on the command's standard input (then its end) in
// place of /dev/null, and a time limit of the caller's: a notifier's command
// reads its event there.
Result<ShellRun> RunShellCommandWithInput(const std::string& dir, const std::string& command, const std::string& input,
                                          std::chrono::seconds limit);

}  // namespace workspace
