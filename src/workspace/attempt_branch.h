// The attempt branch before a dispatch creates it: whether git can create it
// at all, and what to do with one that already exists. Callers hold the
// repository's RepoLock, so no other dispatch is creating or removing attempt
// branches meanwhile.
#pragma once

#include <string>

#include "store/errors.h"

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

}  // namespace workspace
