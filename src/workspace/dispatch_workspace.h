// The worktree implementation of the dispatch hook: decides whether an
// attempt gets a git worktree of its own and, if so, creates branch and
// directory from a resolved base commit, handing back the fields to record on
// the attempt and a cleanup that undoes everything when the dispatch does not
// commit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "db/sqlite.h"
#include "store/vantry/records.h"
#include "store/vantry/workspace.h"

namespace workspace {

// (task, attempt number) -> whether that attempt is recorded.
using AttemptRecordedProbe = std::function<Result<bool>(const store::Task&, int64_t attempt_no)>;

// The probe over a command's own database connection; inside a transaction
// it sees that transaction's writes.
AttemptRecordedProbe AttemptRecordedIn(db::Db& db);

// The worktree fields of the dispatch command's options, and the database
// file the command works on: when it lies inside the repository, it and its
// -wal and -shm companions do not make the repository dirty.
struct DispatchOptions {
  std::string base_ref{}, repo_path{}, workspace_root{};
  bool strict_worktree = false;
  std::string db_path{};
  // Whether the database records the attempt, asked while the repository is
  // locked: a worktree at the attempt's path whose attempt is not recorded
  // was left by a dispatch that died before recording it, and is cleared.
  // Without it such a worktree is refused as in the way.
  AttemptRecordedProbe attempt_recorded{};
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
