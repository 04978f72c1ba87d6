#include "workspace/attempt_result.h"

#include <filesystem>
#include <map>

#include "base/paths.h"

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

Result<std::vector<std::string>> AttemptResultCommits(const std::vector<store::AttemptBranch>& attempts) {
  std::vector<std::string> out(attempts.size());
  // Local attempts by base commit and workspace root
  // (<root>/<run>/<task>/attempt-<n>): one repository, one base.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
  for (size_t i = 0; i < attempts.size(); ++i) {
    const auto& a = attempts[i];
    if (a.branch_name.empty() || a.base_commit.empty() || a.worktree_path.empty()) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(a.worktree_path, ec)) continue;
    if (!a.remote.empty()) {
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
    TRY_ASSIGN(auto listed, RunGit(attempts[members.front()].worktree_path, args), "read the attempts' results");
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
