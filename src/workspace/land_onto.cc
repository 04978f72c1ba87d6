#include "workspace/land_onto.h"

#include "base/paths.h"
#include "base/strings.h"
#include "workspace/git.h"
#include "workspace/repo_lock.h"
#include "workspace/repository.h"

namespace workspace {
namespace {

// Refused when the branch is checked out in a worktree with changes; the
// worktree's path when it is checked out in a clean one.
Result<std::optional<std::string>> CleanCheckoutOf(const LandingWorktree& landing, const std::string& branch,
                                                   const std::vector<std::string>& own_files) {
  TRY_ASSIGN(auto where, CheckedOutElsewhere(landing.repo_root, branch, landing.path));
  if (!where) return where;
  TRY_ASSIGN(auto change, FirstUncommittedChange(*where, ParentDir(ParentDir(landing.path)), own_files),
             "check " + *where);
  if (change) {
    return Fail(KindError(ErrorKind::InvalidState, "branch " + branch + " is checked out in " + *where +
                                                       " with changes (first: " + *change +
                                                       "); it is left as it is: commit or stash them and land again"));
  }
  return where;
}

}  // namespace

Result<OntoReport> LandOnto(LandingWorktree& landing, const std::string& onto, const CandidateChecker& check,
                            const std::vector<std::string>& own_files) {
  OntoReport out;
  out.branch = onto;
  auto onto_tip = ResolveCommit(landing.repo_root, "refs/heads/" + onto);
  if (!onto_tip) return Fail(KindError(ErrorKind::InvalidState, "branch " + onto + " does not exist"));
  out.tip = *onto_tip;
  // Refused before anything is merged: nothing moves for a dirty checkout.
  TRY(CleanCheckoutOf(landing, onto, own_files));
  if (*onto_tip == landing.tip) {
    out.outcome = "up_to_date";
    return out;
  }
  const bool behind = static_cast<bool>(
      RunGit(landing.repo_root, {"merge-base", "--is-ancestor", *onto_tip, landing.tip}));
  out.outcome = "fast_forward";
  if (!behind) {
    // The team's branch moved on: its work joins the landing branch first.
    TRY(StartCandidate(landing));
    TRY_ASSIGN(auto merged, MergeIntoCandidate(landing, *onto_tip,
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
      out.output = failed->output;
      return out;
    }
    TRY(AdvanceLandingBranch(landing, merged.commit));
    out.outcome = "merged";
  }
  TRY_ASSIGN(auto lock, RepoLock::Acquire(landing.common_git_dir));
  TRY_ASSIGN(auto checkout, CleanCheckoutOf(landing, onto, own_files));
  if (checkout) {
    TRY(RunGit(*checkout, {"merge", "--ff-only", "-q", landing.tip}), "fast-forward " + onto + " in " + *checkout);
  } else {
    TRY(RunGit(landing.repo_root,
               {"update-ref", "-m", "vantry land --onto", "refs/heads/" + onto, landing.tip, *onto_tip}),
        "fast-forward " + onto);
  }
  out.tip = landing.tip;
  return out;
}

}  // namespace workspace
