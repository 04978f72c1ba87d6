// Fixtures shared by the end-to-end tests: commands that must succeed, the
// lookups tests make between commands, a fresh database with a run, and a
// real git repository to dispatch code work into.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"
#include "harness.h"

namespace e2e {

// Paths and files on disk, with the unit tests' helpers.
using test_support::Canonical;      // symbolic links resolved, as git reports paths
using test_support::Exists;         // the path itself is there, a link to nothing included
using test_support::ReadWholeFile;  // nullopt when it cannot be read
using test_support::WriteFile;      // its directories made as needed

// An inbox or vantry command that must succeed: fails the test, showing its
// output, when it does not.
void MustInbox(const std::string& db, const std::vector<std::string>& args);
void MustVantry(const std::string& db, const std::vector<std::string>& args);

// The thread of a task of the run "r": that of its latest attempt, or of the
// given attempt. Empty when there is none.
std::string ThreadOf(const std::string& db, const std::string& task);
std::string ThreadOf(const std::string& db, const std::string& task, int attempt);

// Every row of every table, sorted: equal snapshots mean nothing was written.
std::string DatabaseSnapshot(const std::string& db);

// Every attempt of the database as "<task><n>=<status>/<workspace status>",
// in task and attempt order, separated by blanks: "api1=done/cleaned web1=...".
std::string AttemptStates(const std::string& db);

// The newest event ID, as text for --after-event.
std::string MaxEvent(const std::string& db);

// A worker's own view: the one pending thread `inbox fetch` gives the agent.
// Fails the test unless there is exactly one.
std::string FetchThread(const std::string& db, const std::string& agent);

// A fresh database that holds the run "r".
struct RunFixture {
  TempDir dir;
  std::string db = dir / "coord.db";
  RunFixture() { MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"}); }
};

// The run "r" with the task "a" (title "A") dispatched to `worker`.
struct DispatchedFixture : RunFixture {
  std::string thread;  // of the dispatched attempt
  explicit DispatchedFixture(const std::string& worker) {
    MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "A", "--default-to", worker});
    MustVantry(db, {"dispatch", "--run", "r", "--task", "a"});
    thread = ThreadOf(db, "a");
  }
};

// Runs git in `dir` with a fixed identity and without signing, so that no
// test depends on the user's git configuration. Fails the test when git
// fails; returns its output without the final line breaks.
std::string Git(const std::string& dir, const std::vector<std::string>& args);

// Writes `text` to `file` in the work tree `dir` and commits it; returns the
// new commit ID.
std::string CommitFile(const std::string& dir, const std::string& file, const std::string& text,
                       const std::string& message);

// A repository at `repo` (created with its parents) with one commit of
// README ("hello\n"); returns the commit ID.
std::string InitRepoWithCommit(const std::string& repo);

// The processes (other than this test) whose working directory is `dir` or
// below it, as "<pid> <command line>": what a command under test left
// running there.
std::vector<std::string> ProcessesWorkingIn(const std::string& dir);

// A one-commit repository at <dir>/repo, named by its canonical path as git
// reports it, and the database beside it, outside the repository.
struct RepoFixture {
  TempDir dir;
  std::string repo = Canonical(dir.path()) + "/repo";
  std::string db = dir / "coord.db";
  std::string head = InitRepoWithCommit(repo);

  // Where a dispatch into the repository puts an attempt of the run "r".
  std::string Worktree(const std::string& task, int attempt = 1) const;
  // The attempt branches, one a line.
  std::string Branches() const;
};

}  // namespace e2e
