#include "workspace/attempt_result.h"

#include <filesystem>

#include "base/strings.h"
#include "workspace/attempt_remote.h"
#include "workspace/git.h"

namespace workspace {

Result<std::string> AttemptResultCommit(const store::AttemptBranch& attempt) {
  if (attempt.branch_name.empty() || attempt.base_commit.empty() || attempt.worktree_path.empty()) return std::string();
  std::error_code ec;
  if (!std::filesystem::is_directory(attempt.worktree_path, ec)) return std::string();
  std::string commit;
  if (!attempt.remote.empty()) {
    // A worker elsewhere: what it pushed counts, not the leader's copy.
    TRY_ASSIGN(commit, FetchAttemptBranch(attempt.worktree_path, attempt.remote, attempt.branch_name));
    if (commit.empty()) return std::string();
  } else {
    auto tip = RunGit(attempt.worktree_path,
                      {"rev-parse", "--verify", "--quiet", "refs/heads/" + attempt.branch_name + "^{commit}"});
    if (!tip) return std::string();  // the branch is gone
    commit = std::string(TrimSpace(*tip));
  }
  if (commit.empty() || commit == attempt.base_commit) return std::string();
  TRY_ASSIGN(auto beyond, RunGit(attempt.worktree_path, {"rev-list", "--count", attempt.base_commit + ".." + commit}),
             "count the attempt's commits");
  return TrimSpace(beyond) == "0" ? std::string() : commit;
}

}  // namespace workspace
