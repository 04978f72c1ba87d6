// The attempt branch and worktree before a dispatch creates them: whether git
// can create the branch at all, and what to do with a branch or worktree
// that already exists. Callers hold the repository's RepoLock, so no other
// dispatch is creating or removing attempt branches and worktrees meanwhile.
#pragma once

#include <string>

#include "base/error.h"

namespace workspace {

enum class BranchPresence { Absent, Present };

// Refuses, as invalid input, a branch name that git cannot create because
// another branch is in the way: one named like a directory of it (a branch
// `vantry` blocks every `vantry/...`) or one below it. Otherwise reports
// whether the branch itself exists. `branch` is made of the segments that
// names.h builds, so it holds no pattern characters.
Result<BranchPresence> CheckAttemptBranchName(const std::string& repo_root, const std::string& branch);

// An existing attempt branch without a worktree in its place was left by a
// dispatch that did not finish. It is deleted when that loses nothing: no
// worktree has it checked out and every commit on it is already in
// `base_commit`. Otherwise the dispatch fails with an invalid-state error
// that names the branch and how to clear it; the branch is left as it is.
Status ClearOrphanAttemptBranch(const std::string& repo_root, const std::string& branch,
                                const std::string& base_commit);

// A worktree at `path` that git registered but never finished adding (git
// keeps it locked "initializing" until the checkout is done) was left by a
// dispatch killed in the middle: no dispatch is adding one while the caller
// holds the repository lock. It is removed with its directory, and true
// returned; false when `path` is no such worktree, which is then left alone.
Result<bool> ClearAbandonedWorktree(const std::string& repo_root, const std::string& path);

}  // namespace workspace
