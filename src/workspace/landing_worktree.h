// The git side of landing finished work. A run's results are merged into its
// landing branch in a worktree of the run's own,
// <workspace root>/<run>/.landing (no task's directory can be called that:
// segments never begin with "."), never in anybody's checkout. Every step
// runs git under its time limit with no database transaction open, and only
// the steps that change refs or worktrees hold the repository lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/vantry/records.h"
#include "workspace/git.h"
#include "workspace/land_lock.h"
#include "workspace/repo_lock.h"

namespace workspace {

struct LandingWorktree {
  std::string repo_root, common_git_dir, path, branch;
  // The landing branch's tip as this land last read or moved it. The
  // worktree works on a detached HEAD: the candidate a batch is merged into
  // and checked on; only AdvanceLandingBranch moves the branch.
  std::string tip;
  // The identity merges are made under: the user's, or vantry's on a
  // machine where git has none (rather than no merge at all).
  GitOptions identity;
  // Held for the whole land: one land of the run at a time. The repository
  // lock is taken only while refs or worktrees change.
  std::shared_ptr<LandLock> land_lock;
};

// Opens the run's landing worktree on `branch`: finds the repository through
// the run's first code attempt, takes the run's land lock (refused while
// another land of the run holds it), and under the repository lock creates
// the branch at that attempt's base commit when it does not exist, refuses
// a branch that another worktree (the user's checkout too) has checked out,
// and adds the worktree or brings an existing one back to the branch's tip
// with nothing else in it (a batch a killed land left half merged is
// undone). The repository lock is let go before it returns.
Result<LandingWorktree> OpenLandingWorktree(const store::TaskAttempt& first_code_attempt, const std::string& branch,
                                            const LockWaitNotice& lock_wait);

// The merges on the landing branch since `base_commit` (first parents only)
// by the value of their Vantry-Task trailer ("R/T attempt 2"): how a land
// finds the results a killed land merged but never recorded.
Result<std::map<std::string, std::string>> LandedMerges(const LandingWorktree& landing,
                                                        const std::string& base_commit);

// Starts a candidate: the worktree's HEAD at the landing branch's tip (or
// at `at`, a candidate merged before) with nothing else in it.
Status StartCandidate(const LandingWorktree& landing, const std::string& at = "");

struct MergeOutcome {
  enum class Kind { Merged, Conflict } kind = Kind::Merged;
  std::string commit;              // Merged: the candidate's new HEAD (its HEAD, when it held the result already)
  std::vector<std::string> paths;  // Conflict: the conflicting paths
};

// Merges `result_commit` into the candidate with --no-ff, the message's
// paragraphs as given. A conflict leaves the candidate as it was; an error
// (git failing for another reason) does too, as far as git lets it.
Result<MergeOutcome> MergeIntoCandidate(const LandingWorktree& landing, const std::string& result_commit,
                                        const std::vector<std::string>& message);

// Runs a command of the user's (the check, a task's verify command) through
// `sh -c` in the worktree on the candidate, then clears what it wrote
// (ignored files stay, for the next check to reuse). `failure` is empty when
// it passed, else the last lines of its output and how it ended.
struct CandidateCheck {
  std::string failure;
};
Result<CandidateCheck> CheckCandidate(const LandingWorktree& landing, const std::string& command);

// The worktree other than `own` that has `branch` checked out, if any.
Result<std::optional<std::string>> CheckedOutElsewhere(const std::string& repo_root, const std::string& branch,
                                                       const std::string& own);

// Moves the landing branch to `commit` in one ref update that succeeds only
// while the branch is still at `landing.tip` (and then sets it), under the
// repository lock, refused while another worktree has the branch checked out.
Status AdvanceLandingBranch(LandingWorktree& landing, const std::string& commit);

// Where a finished attempt's branch stands: gone already, no commit beyond
// the attempt's base, every commit on the landing branch, or holding work
// the landing branch lacks (which nothing may delete).
enum class BranchFate { Gone, Empty, Landed, NotLanded };
struct AttemptBranchFate {
  BranchFate fate = BranchFate::Gone;
  std::string repo_root, tip;
};
Result<AttemptBranchFate> JudgeAttemptBranch(const store::TaskAttempt& attempt, const std::string& landing_branch);

// The same judgement of the attempt's branch on the remote it was pushed to
// (fetched first); `repo_root` is the repository JudgeAttemptBranch found.
Result<AttemptBranchFate> JudgeRemoteAttemptBranch(const store::TaskAttempt& attempt, const std::string& repo_root,
                                                   const std::string& remote, const std::string& landing_branch);

// Removes the run's landing worktree (cleanup --landed of a finished run),
// under the run's land lock and the repository lock; returns its path, or
// empty when there was none.
Result<std::string> RemoveLandingWorktree(const store::TaskAttempt& first_code_attempt);

// Deletes the attempt's branch, only while it still points at the judged
// tip and no worktree has it checked out; fails naming why otherwise. The
// attempt's own worktree, when git still lists it but its directory is gone
// (a cleanup killed inside git's removal), is dropped from git's list first
// (DropEntryOfMissingWorktree, under the repository lock).
Status DeleteAttemptBranch(const store::TaskAttempt& attempt, const AttemptBranchFate& judged);

}  // namespace workspace
