// Fault-injection sweeps over the writing commands. One command runs on fresh
// copies of one state (database, and repository where there is one) in the
// fault-injecting build of its program, with the 1st, 2nd, ... counted file
// operation failing under one fault plan, until a run in which the fault
// never fired. After every
// run the database must be intact and hold exactly the state before or the
// state after the command, the exit code and message must say which, and (in
// the plain build) the next commands must work.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

enum class Tool { Inbox, Vantry };

// How the command's effect on the repository relates to its transaction.
enum class Workspace {
  None,             // the command does not touch a repository
  CommitDecides,    // provisioned before, undone unless the transaction commits (dispatch)
  RemovedThenMark,  // removed first, then recorded; a failed record leaves the removal (cleanup)
};

struct FaultCase {
  std::string name;
  Tool tool;
  // Builds the state before the command with the normal programs in `dir`
  // (database dir/coord.db, repository dir/repo when the case has one) and
  // returns the command's arguments, without --db.
  std::function<std::vector<std::string>(const std::string& dir)> setup;
  // A read of the same program that must work after every run.
  std::vector<std::string> read;
  // A command of the same program whose transaction this one commits on its
  // own before its main one; the state after that step alone counts as a
  // state before the command. Empty for commands of one transaction.
  std::vector<std::string> first_step;
  Workspace workspace = Workspace::None;
  // Also sweep a full disk; a case may leave that to another case that runs
  // the same transaction without git.
  bool full_disk = true;
};

// How the chosen operation fails: every operation with its own I/O error,
// once (a glitch) or from then on (a dead disk); or a full disk, where the
// operations that need space fail from then on while reads still work. (A
// single full write behaves as the single I/O error on the same write: the
// commit fails and rolls back.)
struct FaultPlan {
  const char* ops;   // the operations counted, as COORD_FAULT names them
  const char* kind;  // ioerr | full
  const char* mode;  // once | persist
  // The COORD_FAULT value that fails the nth counted operation.
  std::string Setting(int n) const;
  // "ioerr/once", for messages.
  std::string Name() const;
  // "ioerr_once", for test names.
  std::string Id() const;
};

// The plans a case is swept with: both I/O error plans, and the full disk
// unless the case leaves it to another.
std::vector<FaultPlan> PlansOf(const FaultCase& c);

// The database and repository of a case's state directory.
std::string DbOf(const std::string& dir);
std::string RepoOf(const std::string& dir);

// Creates dir/repo: a git repository with one commit.
void MakeRepository(const std::string& dir);

// gtest names a case by its name.
void PrintTo(const FaultCase& c, std::ostream* out);

// Sweeps one case with one plan and fails the test on every finding, and
// when the plan never injected a fault (such a sweep proves nothing). Prints
// one summary line: injection points tried, and findings.
void RunFaultSweep(const FaultCase& c, const FaultPlan& plan);

}  // namespace e2e
