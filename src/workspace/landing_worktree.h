// The git side of landing finished work. A run's results are merged into its
// landing branch in a worktree of the run's own,
// <workspace root>/<run>/.landing (no task's directory can be called that:
// segments never begin with "."), never in anybody's checkout. Every step
// runs git under its time limit with no database transaction open.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/vantry/records.h"
#include "workspace/git.h"
#include "workspace/repo_lock.h"

namespace workspace {

struct LandingWorktree {
  std::string repo_root, path, branch;
  std::string tip;  // the branch's tip, kept up to date by MergeResult
  // The identity merges are made under: the user's, or vantry's on a
  // machine where git has none (rather than no merge at all).
  GitOptions identity;
  // Held for the whole land: lands of one repository, and the dispatches
  // that read the landing branch, go one at a time.
  std::shared_ptr<RepoLock> lock;
};

// Opens the run's landing worktree on `branch`: finds the repository through
// the run's first code attempt, takes the repository lock, creates the
// branch at that attempt's base commit when it does not exist, refuses a
// branch that another worktree (the user's checkout too) has checked out,
// and adds the worktree or brings an existing one back to the branch's tip
// with nothing else in it (a merge a killed land left half done is undone).
Result<LandingWorktree> OpenLandingWorktree(const store::TaskAttempt& first_code_attempt, const std::string& branch,
                                            const LockWaitNotice& lock_wait);

// The merges on the landing branch since `base_commit` (first parents only)
// by the value of their Vantry-Task trailer ("R/T attempt 2"): how a land
// finds the results a killed land merged but never recorded.
Result<std::map<std::string, std::string>> LandedMerges(const LandingWorktree& landing,
                                                        const std::string& base_commit);

struct MergeOutcome {
  enum class Kind { Landed, Conflict, CheckFailed } kind = Kind::Landed;
  std::string landed_commit;       // Landed: the merge commit (or the tip, when the result was in it already)
  std::vector<std::string> paths;  // Conflict: the conflicting paths
  std::string output;              // CheckFailed: the last lines of the check's output, and how it ended
};

// Merges `result_commit` with --no-ff, the message's paragraphs as given.
// With a check, the command runs through `sh -c` in the landing worktree on
// the merged tree before the merge is committed, so a merge on the branch
// has always passed it. A conflict or a failing check leaves the branch and
// the worktree as they were; an error (git failing for another reason) does
// too, as far as git lets it. A result the branch holds already lands as
// the branch's tip.
Result<MergeOutcome> MergeResult(LandingWorktree& landing, const std::string& result_commit,
                                 const std::vector<std::string>& message, const std::string& check);

// Where a finished attempt's branch stands: gone already, no commit beyond
// the attempt's base, every commit on the landing branch, or holding work
// the landing branch lacks (which nothing may delete).
enum class BranchFate { Gone, Empty, Landed, NotLanded };
struct AttemptBranchFate {
  BranchFate fate = BranchFate::Gone;
  std::string repo_root, tip;
};
Result<AttemptBranchFate> JudgeAttemptBranch(const store::TaskAttempt& attempt, const std::string& landing_branch);

// Deletes the attempt's branch, only while it still points at the judged
// tip and no worktree has it checked out; fails naming why otherwise. The
// attempt's own worktree, when git still lists it but its directory is gone
// (a cleanup killed inside git's removal), is dropped from git's list first
// (DropEntryOfMissingWorktree, under the repository lock).
Status DeleteAttemptBranch(const store::TaskAttempt& attempt, const AttemptBranchFate& judged);

}  // namespace workspace
