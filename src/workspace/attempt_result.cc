#include "workspace/attempt_result.h"

#include <filesystem>

#include "base/strings.h"
#include "workspace/attempt_remote.h"
#include "workspace/attempt_workspace.h"
#include "workspace/git.h"

namespace workspace {

namespace {

// `commit` when it holds commits that `base` lacks, else empty.
Result<std::string> BeyondBase(const std::string& dir, const std::string& commit, const std::string& base) {
  if (commit.empty() || commit == base) return std::string();
  TRY_ASSIGN(auto beyond, RunGit(dir, {"rev-list", "--count", base + ".." + commit}), "count the attempt's commits");
  return TrimSpace(beyond) == "0" ? std::string() : commit;
}

}  // namespace

Result<std::string> AttemptResultCommit(const store::AttemptBranch& attempt) {
  if (attempt.branch_name.empty() || attempt.base_commit.empty() || attempt.worktree_path.empty()) return std::string();
  // The worktree, or, once cleanup removed it, the repository it came from.
  store::TaskAttempt recorded;
  recorded.worktree_path = attempt.worktree_path;
  recorded.base_commit = attempt.base_commit;
  auto dir = RepoPathOfAttempt(recorded);
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return std::string();
  if (!attempt.remote.empty()) {
    // A worker elsewhere: what it pushed counts.
    TRY_ASSIGN(auto pushed, FetchAttemptBranch(*dir, attempt.remote, attempt.branch_name));
    TRY_ASSIGN(auto result, BeyondBase(*dir, pushed, attempt.base_commit));
    if (!result.empty()) return result;
    // A worker that worked in the leader's own repository and committed
    // without pushing: its branch here holds the work.
  }
  auto tip =
      RunGit(*dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + attempt.branch_name + "^{commit}"});
  if (!tip) return std::string();  // the branch is gone
  return BeyondBase(*dir, std::string(TrimSpace(*tip)), attempt.base_commit);
}

}  // namespace workspace
