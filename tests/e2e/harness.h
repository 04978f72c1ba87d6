// Runs the built programs as real processes in temporary directories and
// reads the database they wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  nlohmann::json Json() const;  // stdout parsed; fails the test when it is not JSON
};

// Built with AddressSanitizer (the sanitize preset): the programs run
// several times slower and reserve terabytes of address space, which a few
// tests of timing or memory limits cannot allow for.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The exit code the sanitize preset gives a sanitizer report
// (ASAN_OPTIONS/UBSAN_OPTIONS exitcode=86), which no program uses.
inline constexpr int kSanitizerExitCode = 86;
// Fails the test, showing the report, when a finished program ended with a
// sanitizer report: its stderr is otherwise rarely printed. Finish calls it.
void FailOnSanitizerReport(const RunResult& r);

// A fresh directory, removed with its content at the end of the test; in
// the system's temporary directory, or in `parent` when given.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// How long a program started by a test may run: three quarters of the
// whole test's time limit, far longer than any program here runs on a slow,
// loaded machine (the longest waits a test sets are about a minute), so
// only a hang reaches it. Finish then kills the program and fails the test
// with its command line, before the test runner kills the test without one.
inline constexpr std::chrono::seconds kProgramDeadline{E2E_TEST_TIMEOUT_SECONDS * 3 / 4};

// Own: in a process group of its own and with default signal handling, like
// a command started from a terminal, so that a signal to the group (as
// Ctrl-C sends) reaches it and every process it started.
enum class ProcessGroup { Shared, Own };

// A process started in the background; Finish waits for it.
struct Background {
  pid_t pid = -1;
  std::string out_path, err_path;
  std::string command;  // the command line, for a failure message
  ProcessGroup group = ProcessGroup::Shared;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The environment of the programs under test: the test's own, without the
// variables that would change their defaults (INBOX_AGENT, COORD_DB), then
// `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes = {});

// Sets a variable ("NAME=value") in the environment of every program the
// test starts while the object lives, before the changes a start asks for;
// the test's own environment stays as it is.
class ScopedChildVariable {
 public:
  explicit ScopedChildVariable(std::string assignment);
  ~ScopedChildVariable();
  ScopedChildVariable(const ScopedChildVariable&) = delete;
  ScopedChildVariable& operator=(const ScopedChildVariable&) = delete;

 private:
  std::string assignment_;
};

// The command line as a person would type it, for a failure message.
std::string CommandLine(const std::string& binary, const std::vector<std::string>& args);

Background Start(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd = "",
                 const std::vector<std::string>& env = {}, ProcessGroup group = ProcessGroup::Shared);
inline Background Start(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                        ProcessGroup group) {
  return Start(binary, args, cwd, {}, group);
}
RunResult Finish(const Background& bg);
RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd = "",
                     const std::vector<std::string>& env = {});

// Where the build put the programs (and their fault-injecting builds), the
// shell completion files and the source tree. Only harness.cc is compiled
// with these paths, so that the other test files compile the same in every
// checkout and a second checkout finds them in the compiler cache.
extern const std::string kInbox, kVantry, kInboxFaulty, kVantryFaulty;
extern const std::string kShellFilesDir, kSourceDir;

// Convenience for the common case: `inbox --db <db> args...`.
RunResult Inbox(const std::string& db, std::vector<std::string> args, const std::string& cwd = "");
RunResult Vantry(const std::string& db, std::vector<std::string> args, const std::string& cwd = "");

// Reads the database directly. Each row is a list of column texts (NULL as "<null>").
std::vector<std::vector<std::string>> Query(const std::string& db_path, const std::string& sql);
std::string QueryScalar(const std::string& db_path, const std::string& sql);

// Runs SQL text (several statements allowed) through the sqlite3 shell, which
// waits for the write lock like the programs do; fails the test on error.
void ShellSql(const std::string& db_path, const std::string& sql);

// Runs a shell-free command (e.g. git) and returns its exit code and output.
RunResult RunTool(const std::vector<std::string>& argv, const std::string& cwd = "");

}  // namespace e2e
