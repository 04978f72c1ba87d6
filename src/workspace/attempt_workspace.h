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

// The workspace root of a worktree path laid out as
// <root>/<run segment>/<task segment>/<last element>, or nothing when the
// path does not follow that layout for this run and task.
std::optional<std::string> DeriveWorkspaceRootFromAttempt(std::string_view run_id, std::string_view task_id,
                                                          std::string_view worktree_path);

// True when the attempt's recorded worktree path is exactly
// <root>/<run segment>/<task segment>/attempt-<n> for its own run, task and
// number: the only kind of directory cleanup may delete outright.
bool FollowsAttemptLayout(const store::TaskAttempt& attempt);

// The preparer of a retried or reassigned attempt: a worktree for attempt
// n + 1 under the previous attempt's workspace root, from its base ref (or
// base commit). The repository is found through the previous worktree, or,
// when that was already cleaned away, through the workspace root (or the
// nearest directory above it that still exists). None when there is no
// previous attempt, it had no worktree, its path does not follow the
// attempt layout, or its worktree is gone and no repository holding its base
// commit can be found that way (a root outside the repository); the new
// attempt then records the previous base only, so the task can always be
// given another attempt. `attempt_recorded` as in DispatchOptions.
store::DispatchWorkspacePreparer NewAttemptReuseWorkspacePreparer(const store::Task& task,
                                                                  const std::optional<store::TaskAttempt>& previous,
                                                                  AttemptRecordedProbe attempt_recorded = {});

// The common git directory of the repository that the next attempt's
// worktree would come from, as NewAttemptReuseWorkspacePreparer finds it;
// none when there is no such worktree or the repository cannot be found
// (the preparer then reports why). Its RepoLock is the one that preparing
// the next attempt takes.
std::optional<std::string> NextAttemptCommonGitDir(const store::Task& task, const store::TaskAttempt& previous);

enum class Removal { Normal, Force };

// Removes the attempt's worktree through git (`worktree remove`, with
// --force under Removal::Force). A path that no longer exists is success
// without running git. Under Force, when git cannot find the repository or
// refuses, the directory tree is deleted instead, without following
// symbolic links out of it. The branch and the attempt row are left alone.
// The removal holds the repository's RepoLock, so that two leaders cleaning
// up at once do not remove the same worktree under each other: the second
// finds it gone, which is success.
Status CleanupAttemptWorktree(const store::TaskAttempt& attempt, Removal removal);

}  // namespace workspace
