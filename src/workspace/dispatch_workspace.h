// The worktree implementation of the dispatch hook: decides whether an
// attempt gets a git worktree of its own and, if so, creates branch and
// directory from a resolved base commit, handing back the fields to record on
// the attempt and a cleanup that undoes everything when the dispatch does not
// commit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "db/db.h"
#include "store/vantry/records.h"
#include "store/vantry/workspace.h"
#include "workspace/names.h"
#include "workspace/repo_lock.h"
#include "workspace/scope_hook.h"

namespace workspace {

// (worktree path, branch) -> the attempt of any run and task that records
// either, if one does.
using AttemptHolderLookup = std::function<Result<std::optional<store::TaskAttempt>>(const std::string& worktree_path,
                                                                                    const std::string& branch)>;

// The lookup over a command's own database connection; inside a transaction
// it sees that transaction's writes.
AttemptHolderLookup AttemptRecordedIn(db::Db& db);

// The task's write scope and how the run enforces it, for the commit check of
// the attempt's worktree (the thread is not known yet when it is installed).
using ScopeLookup = std::function<Result<ScopeCheck>(const store::Task& task)>;

// The lookup over a command's own database connection.
ScopeLookup ScopeCheckIn(db::Db& db);

// The worktree fields of the dispatch command's options, and the database
// file the command works on: when it lies inside the repository, it and its
// -wal and -shm companions do not make the repository dirty.
struct DispatchOptions {
  std::string base_ref{}, repo_path{}, workspace_root{};
  bool strict_worktree = false;
  // Never guess code work: only the explicit options ask for a worktree.
  bool no_worktree = false;
  // The run's --code-work setting; a task's own one wins unless "auto".
  std::string run_code_work{"auto"};
  // Set when the guess asked for the worktree: why the task was taken for
  // code work, which a failure to find the repository then explains.
  std::string code_work_reason{};
  std::string db_target{};
  // The run and task segments of the names, when they must be those that
  // earlier attempts of the task recorded; else the task's own (LayoutOf).
  std::optional<AttemptLayout> layout{};
  // Which attempt records the new attempt's worktree path or branch, asked
  // while the repository is locked. One that is recorded is never touched:
  // the dispatch fails naming the attempt that holds it. A worktree at the
  // path that no attempt records was left by a dispatch that died before
  // recording it, and is cleared when it holds nothing but its checkout.
  // Without the lookup such a worktree is refused as in the way.
  AttemptHolderLookup attempt_recorded{};
  // Shown while another process holds the repository lock.
  LockWaitNotice lock_wait{};
  // The run's landing branch (the one recorded, else the default name):
  // while the branch exists, the attempt starts from its tip instead of
  // base_ref, unless `start_from_landing` is off (the user named a base
  // ref). When it does not exist yet, the dispatch makes it at the
  // attempt's base, so that from the first round on the run's work lands on
  // a branch its dependents start from.
  std::string landing_branch{};
  // When set, a task with a write scope gets its commit check in the new
  // worktree.
  ScopeLookup scope_of{};
  bool start_from_landing = true;
};

// Builds the preparer the dispatch command passes to the store. Keeps a copy
// of the options.
store::DispatchWorkspacePreparer NewDispatchWorkspacePreparer(DispatchOptions options);

// An explicit workspace root or the strict flag asks for a worktree.
bool DispatchUsesWorktree(const DispatchOptions& options);

struct WorktreeDecision {
  DispatchOptions options;  // the effective options
  bool use_worktree = false;
  // Why, as a leader reads it after "worktree ..." or "no worktree: ...":
  // "its role is \"backend\"", "the task says --code-work always",
  // "role \"writer\" and acceptance name no code work".
  std::string reason;
};

// Explicit options win (a workspace root or --strict-worktree ask for a
// worktree, --no-worktree for none); then the task's --code-work setting,
// else the run's: "always" gets a strict worktree, "never" none, and "auto"
// a strict worktree for a task recognised as code work.
WorktreeDecision ResolveDispatchWorktreeOptions(const store::Task& task, const DispatchOptions& options);

// Removes the task and run directories above an attempt's worktree path
// (<root>/<run>/<task>/attempt-<n>) when they are empty; the root stays.
void RemoveEmptyAttemptParents(const std::string& worktree_path);

// Creates the attempt's branch and worktree: once the repository is locked,
// first clears what a killed dispatch of the same attempt left (none of
// which any attempt records), then adds them; on failure nothing beyond the
// exclude line (and the workspace root) is left behind. Runs git, so it
// must be called with no database transaction open. The repository stays
// locked against other dispatches (RepoLock) until the returned cleanup is
// run or dropped, that is until the attempt is recorded or undone.
Result<store::PreparedWorkspace> ProvisionDispatchWorkspace(const DispatchOptions& options, const store::Task& task,
                                                            int64_t attempt_no);

}  // namespace workspace
