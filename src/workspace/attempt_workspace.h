// Workspaces that start from an existing attempt rather than from dispatch
// options: where an attempt's worktree root is (for the next attempt to sit
// beside it), and removing an attempt's worktree for cleanup. Attempt
// branches are never deleted here; they keep whatever the worker committed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/vantry/records.h"
#include "store/vantry/workspace.h"
#include "workspace/dispatch_workspace.h"

namespace workspace {

// True when the attempt's recorded worktree path is exactly
// <root>/<run segment>/<task segment>/attempt-<n> for its own run, task and
// number, in either naming (RecordedLayoutOf): the only kind of directory
// cleanup may delete outright.
bool FollowsAttemptLayout(const store::TaskAttempt& attempt);

// The preparer of a retried or reassigned attempt: a worktree for attempt
// n + 1 under the previous attempt's workspace root, named as the previous
// attempt was (so attempts recorded before ids got their suffix go on in
// their directories), from its base ref (or base commit). The repository is found through the previous worktree, or,
// when that was already cleaned away, through the workspace root (or the
// nearest directory above it that still exists). None when there is no
// previous attempt, it had no worktree, its path does not follow the
// attempt layout, or its worktree is gone and no repository holding its base
// commit can be found that way (a root outside the repository); the new
// attempt then records the previous base only, so the task can always be
// given another attempt. `attempt_recorded`, `lock_wait` and `landing_branch`
// as in DispatchOptions.
store::DispatchWorkspacePreparer NewAttemptReuseWorkspacePreparer(const store::Task& task,
                                                                  const std::optional<store::TaskAttempt>& previous,
                                                                  AttemptHolderLookup attempt_recorded = {},
                                                                  LockWaitNotice lock_wait = {},
                                                                  std::string landing_branch = {},
                                                                  ScopeLookup scope_of = {});

// What the next attempt of a task needs besides the task and its previous
// attempt.
struct NextAttemptSettings {
  std::string run_code_work = "auto";  // the run's --code-work
  AttemptHolderLookup attempt_recorded{};
  LockWaitNotice lock_wait{};
  std::string landing_branch{};  // the run's, if it has one: the attempt starts from its tip
  std::string db_target{};       // the command's database, which does not make the repository dirty
  ScopeLookup scope_of{};        // the task's write scope, for the new worktree's commit check
};

// The preparer of a task's next attempt (retry, reassign, rescue, a land
// that sends work back): the new attempt gets a worktree when the previous
// one had one (beside it, NewAttemptReuseWorkspacePreparer, as far as its
// repository can still be found) or when the task's code work is "always"
// (then, for a previous attempt without one, in the repository around the
// working directory, as a dispatch would). None otherwise: the attempt
// records the previous base only.
store::DispatchWorkspacePreparer NextAttemptPreparer(const store::Task& task,
                                                     const std::optional<store::TaskAttempt>& previous,
                                                     NextAttemptSettings settings);

// The common git directory of the repository that the next attempt's
// worktree would come from, as NewAttemptReuseWorkspacePreparer finds it;
// none when there is no such worktree or the repository cannot be found
// (the preparer then reports why). Its RepoLock is the one that preparing
// the next attempt takes.
std::optional<std::string> NextAttemptCommonGitDir(const store::Task& task, const store::TaskAttempt& previous);

// A path inside the repository of an attempt's worktree: the worktree while
// it exists, else the repository found from the nearest directory above it
// that still exists, if that repository holds the attempt's base commit.
std::optional<std::string> RepoPathOfAttempt(const store::TaskAttempt& attempt);

enum class Removal { Normal, Force };

struct WorktreeCleanup {
  // False when the worktree was left as it is because it holds changes
  // (Removal::Normal only); `first_change` names the first.
  bool removed = true;
  std::string first_change;
  // The ref that keeps the worktree's uncommitted work (Removal::Force), or
  // empty when there was none.
  std::string saved_ref;
};

// Removes the attempt's worktree. A path that no longer exists is success
// without running git.
//
// Removal::Normal takes a worktree only when it holds no changes (modified,
// staged or untracked files; ignored ones do not count, git removes them):
// otherwise it stays and the outcome names the first change. A directory in
// the attempt layout that git cannot remove as a worktree, because its .git
// file is gone (whether git still lists it or not) or points at the
// repository's worktree entries that no longer list it, is what a removal
// killed half way left: its remaining files go, with git's entry if one is
// left, unless one of them is new or changed since the attempt's branch
// (then it is left as a change). Entries of worktrees that git began adding
// below the workspace root and never finished, which would fail every
// worktree command, are cleared first (ClearHalfAddedWorktreeEntries).
//
// Removal::Force first keeps whatever the worktree holds beyond its HEAD in
// refs/vantry/saved/<run>/<task>/attempt-<n> (SaveWorktreeContent), then
// removes it, deleting the directory tree without following symbolic links
// out of it (and then git's entry of it) when git refuses. When the work cannot be saved (no repository
// found, git fails) nothing is removed and the error names the worktree.
//
// The branch and the attempt row are left alone. The removal holds the
// repository's RepoLock, so that two leaders cleaning up at once do not
// remove the same worktree under each other: the second finds it gone,
// which is success. The task and run directories above a removed worktree
// go too when they are left empty.
Result<WorktreeCleanup> CleanupAttemptWorktree(const store::TaskAttempt& attempt, Removal removal,
                                               const LockWaitNotice& lock_wait = nullptr);

}  // namespace workspace
