// The result of a code attempt: the tip of its branch when the worker
// committed something beyond the commit the attempt started from.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "store/vantry/records.h"

namespace workspace {

// The full commit id of the attempt branch's tip when it holds commits that
// the attempt's base commit lacks, else empty (nothing committed, or an
// attempt without a branch, a base or a worktree left to ask git in).
// Git runs with its time limit; a branch that is gone is no result. An
// attempt pushed to a remote is fetched from there first, and its tip there
// is the result; when the remote holds nothing beyond the base, the branch
// in the leader's repository counts (a worker that committed there without
// pushing). A worktree removed since is looked for in its repository.
Result<std::string> AttemptResultCommit(const store::AttemptBranch& attempt);

// The same for many attempts, in their order, with one git call for all
// the local attempts of one repository that share a base commit (a run's
// first round shares one): `for-each-ref --no-merged=<base>` lists exactly
// the branches with commits their base lacks. A pushed attempt is fetched
// on its own.
Result<std::vector<std::string>> AttemptResultCommits(const std::vector<store::AttemptBranch>& attempts);

}  // namespace workspace
