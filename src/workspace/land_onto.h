// The last mile of a land: the team's branch (main, say) brought up to the
// run's landing branch. A branch the landing branch holds is fast-forwarded;
// one that moved on is first merged into the landing branch on a candidate,
// checked like a batch, and the landing branch advanced, then the branch is
// fast-forwarded. A conflict or a failing check moves nothing. A branch
// checked out in a worktree is moved there (git merge --ff-only, so its
// files follow) only when that worktree holds no changes; otherwise it is
// left alone ("refused", with the reason).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "workspace/land.h"
#include "workspace/landing_worktree.h"

namespace workspace {

// A command that failed on a candidate, and the tail of its output.
struct CheckFailure {
  std::string command, output;
};
// Checks the candidate the landing worktree holds; none: it passed.
using CandidateChecker = std::function<Result<std::optional<CheckFailure>>()>;

// The tip of the team's branch; invalid state when there is no such branch,
// which a land checks before it lands anything.
Result<std::string> OntoTip(const LandingWorktree& landing, const std::string& onto);

// `own_files`: the database's files, which never count as changes of a
// checkout.
Result<OntoReport> LandOnto(LandingWorktree& landing, const std::string& onto, const CandidateChecker& check,
                            const std::vector<std::string>& own_files);

}  // namespace workspace
