/*
 * Moves the target branch in two phases. Without holding the repository lock across them, the
 * first merges and checks on a candidate if the branches diverged; the second takes the lock,
 * looks at the checkout again and moves the branch. landing.tip links the two, since advancing the
 * landing branch updates it. Refusals, conflicts and failed checks come back in the report, other
 * failures as errors.
 */
#include "workspace/land_onto.h"

#include "base/paths.h"
#include "base/strings.h"
#include "workspace/git.h"
#include "workspace/repo_lock.h"
#include "workspace/repository.h"

namespace workspace {
namespace {

// Both empty: checked out nowhere else. Only path set: clean, so the branch can be moved there.
struct Checkout {
  std::string path;     // the worktree that has the branch checked out, or empty
  std::string refusal;  // why it is left alone: it holds changes
};

Result<Checkout> CheckoutOf(const LandingWorktree& landing, const std::string& branch,
                            const std::vector<std::string>& own_files) {
  Checkout out;
  TRY_ASSIGN(auto where, CheckedOutElsewhere(landing.repo_root, branch, landing.path));
  if (!where) return out;
  out.path = *where;
  // Two parents up from <root>/<run>/.landing is the workspace root: /w/r1/.landing gives /w.
  TRY_ASSIGN(auto change, FirstUncommittedChange(*where, ParentDir(ParentDir(landing.path)), own_files),
             "check " + *where);
  if (change) {
    out.refusal = "it is checked out in " + *where + " with changes (first: " + *change +
                  "); commit or stash them and land again";
  }
  return out;
}

}  // namespace

Result<std::string> OntoTip(const LandingWorktree& landing, const std::string& onto) {
  auto tip = ResolveCommit(landing.repo_root, "refs/heads/" + onto);
  if (!tip) return Fail(KindError(ErrorKind::InvalidState, "branch " + onto + " (--onto) does not exist"));
  return *tip;
}

Result<OntoReport> LandOnto(LandingWorktree& landing, const std::string& onto, const CandidateChecker& check,
                            const std::vector<std::string>& own_files) {
  OntoReport out;
  out.branch = onto;
  TRY_ASSIGN(auto onto_tip, OntoTip(landing, onto));
  out.tip = onto_tip;
  // Refused before anything is merged: nothing moves for a dirty checkout.
  TRY_ASSIGN(auto checkout, CheckoutOf(landing, onto, own_files));
  if (!checkout.refusal.empty()) {
    out.outcome = "refused";
    out.detail = checkout.refusal;
    return out;
  }
  if (onto_tip == landing.tip) {
    out.outcome = "up_to_date";
    return out;
  }
  // Any failure of this command counts as not behind, so doubt leads to the merge and check rather
  // than straight to the move.
  const bool behind = static_cast<bool>(
      RunGit(landing.repo_root, {"merge-base", "--is-ancestor", onto_tip, landing.tip}));
  out.outcome = "fast_forward";
  if (!behind) {
    // The team's branch moved on: its work joins the landing branch first.
    TRY(StartCandidate(landing));
    TRY_ASSIGN(auto merged, MergeIntoCandidate(landing, onto_tip,
                                               {"Merge " + onto + " into " + landing.branch,
                                                "Brings the work " + onto + " gained since into the landed work, "
                                                "so that " + onto + " can move on to it."}));
    if (merged.kind == MergeOutcome::Kind::Conflict) {
      out.outcome = "conflict";
      out.paths = merged.paths;
      return out;
    }
    TRY_ASSIGN(auto failed, check());
    if (failed) {
      out.outcome = "check_failed";
      out.command = failed->command;
      out.detail = failed->output;
      return out;
    }
    // This takes the repository lock itself and lets it go, so it must come before the Acquire
    // below. Afterwards landing.tip descends from onto_tip, which makes the move a fast-forward.
    TRY(AdvanceLandingBranch(landing, merged.commit));
    out.outcome = "merged";
  }
  TRY_ASSIGN(auto lock, RepoLock::Acquire(landing.common_git_dir));
  // Checks can run long, and meanwhile somebody may have edited files or switched branches; the
  // fresh path also picks the command below.
  TRY_ASSIGN(checkout, CheckoutOf(landing, onto, own_files));
  if (!checkout.refusal.empty()) {
    out.outcome = "refused";
    out.detail = checkout.refusal;
    return out;
  }
  // What landed stays landed and reported whatever happens here: a branch
  // git will not move is left alone, with git's reason.
  auto moved = checkout.path.empty()
                   ? RunGit(landing.repo_root, {"update-ref", "-m", "vantry land --onto", "refs/heads/" + onto,
                                                landing.tip, onto_tip})
                   : RunGit(checkout.path, {"merge", "--ff-only", "-q", landing.tip});
  // update-ref fails if the branch is no longer at onto_tip, and --ff-only fails if it has
  // diverged.
  if (!moved) {
    out.outcome = "refused";
    out.detail = "git did not move it: " + moved.error().message;
    return out;
  }
  // Until here out.tip held the old tip, so every earlier return reports the branch as unmoved.
  out.tip = landing.tip;
  return out;
}

}  // namespace workspace
