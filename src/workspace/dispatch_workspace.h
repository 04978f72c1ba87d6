// The worktree implementation of the dispatch hook: decides whether an
// attempt gets a git worktree of its own and, if so, creates branch and
// directory from a resolved base commit, handing back the fields to record on
// the attempt and a cleanup that undoes everything when the dispatch does not
// commit.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "store/vantry_records.h"
#include "store/vantry_workspace.h"

namespace workspace {

// The worktree fields of the dispatch command's options, and the database
// file the command works on: when it lies inside the repository, it and its
// -wal and -shm companions do not make the repository dirty.
struct DispatchOptions {
  std::string base_ref{}, repo_path{}, workspace_root{};
  bool strict_worktree = false;
  std::string db_path{};
};

// Builds the preparer the dispatch command passes to the store. Keeps a copy
// of the options.
store::DispatchWorkspacePreparer NewDispatchWorkspacePreparer(DispatchOptions options);

// An explicit workspace root or the strict flag asks for a worktree.
bool DispatchUsesWorktree(const DispatchOptions& options);

struct WorktreeDecision {
  DispatchOptions options;  // the effective options
  bool use_worktree = false;
};

// Explicit options win; otherwise code work gets a strict worktree.
WorktreeDecision ResolveDispatchWorktreeOptions(const store::Task& task, const DispatchOptions& options);

// Creates the attempt's branch and worktree; on failure nothing beyond the
// exclude line and empty parent directories is left behind. Runs git, so it
// must be called with no database transaction open. The repository stays
// locked against other dispatches (RepoLock) until the returned cleanup is
// run or dropped, that is until the attempt is recorded or undone.
Result<store::PreparedWorkspace> ProvisionDispatchWorkspace(const DispatchOptions& options, const store::Task& task,
                                                            int64_t attempt_no);

}  // namespace workspace
