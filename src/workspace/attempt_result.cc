#include "workspace/attempt_result.h"

#include <filesystem>
#include <map>

#include "base/paths.h"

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

Result<std::vector<std::string>> AttemptResultCommits(const std::vector<store::AttemptBranch>& attempts) {
  std::vector<std::string> out(attempts.size());
  // Local attempts by base commit and workspace root
  // (<root>/<run>/<task>/attempt-<n>): one repository, one base.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
  for (size_t i = 0; i < attempts.size(); ++i) {
    const auto& a = attempts[i];
    if (a.branch_name.empty() || a.base_commit.empty() || a.worktree_path.empty()) continue;
    // Pushed work, and a worktree cleanup removed, one by one.
    std::error_code ec;
    if (!a.remote.empty() || !std::filesystem::is_directory(a.worktree_path, ec)) {
      TRY_ASSIGN(out[i], AttemptResultCommit(a));
      continue;
    }
    groups[{a.base_commit, ParentDir(ParentDir(ParentDir(CleanPath(a.worktree_path))))}].push_back(i);
  }
  for (const auto& [key, members] : groups) {
    std::vector<std::string> args{"for-each-ref", "--format=%(refname)%00%(objectname)", "--no-merged=" + key.first};
    std::map<std::string, std::vector<size_t>, std::less<>> by_ref;
    for (size_t i : members) {
      const std::string ref = "refs/heads/" + attempts[i].branch_name;
      if (by_ref[ref].empty()) args.push_back(ref);
      by_ref[ref].push_back(i);
    }
    auto read = RunGit(attempts[members.front()].worktree_path, args);
    if (!read) {
      // A cleanup may remove the worktree git was to run in meanwhile: the
      // group is read one by one then, each through its repository.
      for (size_t i : members) {
        TRY_ASSIGN(out[i], AttemptResultCommit(attempts[i]));
      }
      continue;
    }
    const std::string& listed = *read;
    for (size_t start = 0; start < listed.size();) {
      size_t end = listed.find('\n', start);
      if (end == std::string::npos) end = listed.size();
      std::string_view line(listed.data() + start, end - start);
      start = end + 1;
      const size_t nul = line.find('\0');
      if (nul == std::string_view::npos) continue;
      auto it = by_ref.find(line.substr(0, nul));
      if (it == by_ref.end()) continue;
      for (size_t i : it->second) out[i] = std::string(TrimSpace(line.substr(nul + 1)));
    }
  }
  return out;
}

}  // namespace workspace
