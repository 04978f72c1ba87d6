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

// The worktree fields of the dispatch command's options.
struct DispatchOptions {
  std::string base_ref{}, repo_path{}, workspace_root{};
  bool strict_worktree = false;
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
// exclude line and empty parent directories is left behind.
Result<store::PreparedWorkspace> ProvisionDispatchWorkspace(const DispatchOptions& options, const store::Task& task,
                                                            int64_t attempt_no);

}  // namespace workspace
