#include "workspace/attempt_branch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "workspace/git.h"
#include "workspace/git_lock.h"
#include "workspace/repository.h"
#include "workspace/saved_work.h"

namespace workspace {
namespace {

constexpr std::string_view kHeads = "refs/heads/";

// A for-each-ref pattern that matches exactly `ref`: git matches a plain
// pattern as a prefix up to a slash, but one with a bracket expression only
// as a whole name.
std::string ExactRefPattern(const std::string& ref) { return ref.substr(0, ref.size() - 1) + "[" + ref.back() + "]"; }

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

Error Refuse(const std::string& branch, std::string_view blocker) {
  return KindError(ErrorKind::InvalidInput, "branch " + branch + " cannot be created because the branch " +
                                                std::string(blocker) + " is in the way; rename it (git branch -m " +
                                                std::string(blocker) + " <new name>) and dispatch again");
}

// The worktree that has `branch` checked out, if any.
Result<std::string> WorktreeWithBranch(const std::string& repo_root, const std::string& branch) {
  TRY_ASSIGN(auto list, RunGit(repo_root, {"worktree", "list", "--porcelain"}));
  const std::string wanted = "branch " + std::string(kHeads) + branch;
  std::string_view current;
  for (std::string_view line : Lines(list)) {
    if (line.starts_with("worktree ")) current = line.substr(9);
    if (line == wanted) return std::string(current);
  }
  return std::string();
}

}  // namespace

Result<std::vector<WorktreeEntry>> ReadWorktreeEntries(const std::string& common_git_dir) {
  constexpr size_t kEntryFileMax = 64 * 1024;
  const std::filesystem::path entries = common_git_dir + "/worktrees";
  std::vector<WorktreeEntry> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(entries, ec)) return out;
  for (std::filesystem::directory_iterator it(entries, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string dir = it->path().string();
    TRY_ASSIGN(auto locked, ReadFileIfPresent(dir + "/locked", kEntryFileMax));
    TRY_ASSIGN(auto gitdir, ReadFileIfPresent(dir + "/gitdir", kEntryFileMax));
    std::string_view git_file = TrimSpace(gitdir);
    if (!git_file.starts_with('/') || !git_file.ends_with("/.git")) continue;
    std::string path(git_file.substr(0, git_file.size() - 5));
    if (CleanPath(path) != path) continue;
    out.push_back({dir, std::move(path), std::string(TrimSpace(locked))});
  }
  if (ec) return Fail(NewError("list worktree entries in " + entries.string() + ": " + ec.message()));
  return out;
}


Result<BranchPresence> CheckAttemptBranchName(const std::string& repo_root, const std::string& branch) {
  const std::string full = std::string(kHeads) + branch;
  // Every directory of the name exactly, and the name itself with all below it.
  std::vector<std::string> args{"for-each-ref", "--format=%(refname)"};
  for (size_t slash = branch.find('/'); slash != std::string::npos; slash = branch.find('/', slash + 1)) {
    args.push_back(ExactRefPattern(std::string(kHeads) + branch.substr(0, slash)));
  }
  args.push_back(full);
  TRY_ASSIGN(auto out, RunGit(repo_root, args));
  BranchPresence presence = BranchPresence::Absent;
  for (std::string_view ref : Lines(out)) {
    if (ref == full) {
      presence = BranchPresence::Present;
    } else if (ref.starts_with(kHeads)) {
      return Fail(Refuse(branch, ref.substr(kHeads.size())));
    }
  }
  return presence;
}

Status CheckOrphanAttemptBranch(const std::string& repo_root, const std::string& branch,
                                const std::string& base_commit) {
  TRY_ASSIGN(auto worktree, WorktreeWithBranch(repo_root, branch));
  if (!worktree.empty()) {
    return Fail(KindError(ErrorKind::InvalidState,
                          "attempt branch " + branch + " already exists and is checked out in " + worktree +
                              "; remove that worktree and the branch before dispatching again"));
  }
  TRY_ASSIGN(auto ahead, RunGit(repo_root, {"rev-list", "--count", base_commit + ".." + std::string(kHeads) + branch}));
  std::string count(TrimSpace(ahead));
  if (count != "0") {
    return Fail(KindError(ErrorKind::InvalidState,
                          "attempt branch " + branch + " already exists and holds " + count +
                              " commit(s) that are not in the base " + base_commit +
                              "; a dispatch that did not finish left it behind. Keep that work elsewhere if you need " +
                              "it, then delete the branch (git branch -D " + branch + ") and dispatch again"));
  }
  return {};
}

Status ClearStaleBranchLock(const std::string& common_git_dir, const std::string& branch) {
  return RemoveStaleGitLocks(common_git_dir, {common_git_dir + "/" + std::string(kHeads) + branch + ".lock"});
}

Status ClearStaleWorktreeLocks(const std::string& common_git_dir, const std::string& path) {
  auto git_dir = GitDirNamedByGitFile(path);
  const std::string entries = CleanPath(common_git_dir) + "/worktrees/";
  if (!git_dir || !git_dir->starts_with(entries) || git_dir->find('/', entries.size()) != std::string::npos) {
    return {};
  }
  std::error_code ec;
  std::vector<std::string> locks;
  for (std::filesystem::directory_iterator it(*git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lock" && it->is_regular_file(ec)) locks.push_back(it->path().string());
  }
  if (ec) return Fail(NewError("list " + *git_dir + ": " + ec.message()));
  return RemoveStaleGitLocks(common_git_dir, locks);
}

Result<bool> ClearAbandonedWorktree(const std::string& repo_root, const std::string& path) {
  TRY_ASSIGN(auto list, RunGit(repo_root, {"worktree", "list", "--porcelain"}));
  bool at_path = false, abandoned = false;
  for (std::string_view line : Lines(list)) {
    if (line.starts_with("worktree ")) at_path = line.substr(9) == path;
    if (at_path && line == "locked initializing") abandoned = true;
  }
  if (!abandoned) return false;
  // Twice forced: the worktree is locked.
  if (auto removed = RunGit(repo_root, {"worktree", "remove", "--force", "--force", path}); !removed) {
    // Killed while it wrote the worktree's .git file, git cannot validate the
    // worktree to remove it. `repair` rewrites that file (and reports the
    // breakage it fixed as a failure); then the removal goes through.
    (void)RunGit(repo_root, {"worktree", "repair", path});
    TRY(RunGit(repo_root, {"worktree", "remove", "--force", "--force", path}));
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return true;
}

Result<bool> ClearHalfAddedWorktreeEntries(const std::string& common_git_dir, const std::string& workspace_root) {
  const std::string below = CleanPath(workspace_root) + "/";
  struct HalfAdded {
    std::string dir, path;  // git's entry, and the worktree it names
  };
  std::vector<HalfAdded> half_added;
  TRY_ASSIGN(auto entries, ReadWorktreeEntries(common_git_dir));
  for (auto& entry : entries) {
    if (entry.locked != "initializing" || !entry.path.starts_with(below) || entry.path.size() <= below.size()) continue;
    half_added.push_back({std::move(entry.dir), std::move(entry.path)});
  }
  // In an order that a kill at any point leaves either the entry as it was,
  // to be found again, or one without its gitdir file, which git and this
  // function pass over: the directory, then that file, then the rest.
  std::error_code ec;
  for (const auto& [dir, path] : half_added) {
    std::filesystem::remove_all(path, ec);
    if (ec) return Fail(NewError("remove half-added worktree " + path + ": " + ec.message()));
    std::filesystem::remove(dir + "/gitdir", ec);
    if (!ec) std::filesystem::remove_all(dir, ec);
    if (ec) return Fail(NewError("remove half-added worktree entry " + dir + ": " + ec.message()));
  }
  return !half_added.empty();
}

Result<bool> DropEntryOfMissingWorktree(const std::string& common_git_dir, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  TRY_ASSIGN(auto entries, ReadWorktreeEntries(common_git_dir));
  const std::string wanted = CleanPath(path);
  if (std::none_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.path == wanted; })) {
    return false;
  }
  // With the directory gone git drops the entry without validating it,
  // unless somebody locked it.
  return RunGit(common_git_dir, {"worktree", "remove", "--force", path}).has_value();
}

Result<bool> ClearUnrecordedWorktree(const std::string& repo_root, const std::string& common_git_dir,
                                     const std::string& path, const std::string& branch,
                                     const std::string& base_commit) {
  TRY_ASSIGN(auto list, RunGit(repo_root, {"worktree", "list", "--porcelain"}));
  const std::string on_branch = "branch " + std::string(kHeads) + branch;
  bool registered = false, ours = false, locked = false;
  std::string_view current;
  for (std::string_view line : Lines(list)) {
    if (line.starts_with("worktree ")) current = line.substr(9);
    if (current != path) continue;
    registered = true;
    if (line == on_branch) ours = true;
    if (line == "locked" || line.starts_with("locked ")) locked = true;
  }
  // A worktree somebody locked stays.
  if (registered && (!ours || locked)) return false;
  if (!registered) {
    // No worktree git knows: what an add or a removal that died left, when
    // it is empty (git makes the directory before anything in it) or its
    // .git file still points at this repository's worktree entries.
    std::error_code empty_ec;
    if (std::filesystem::is_empty(path, empty_ec) && !empty_ec) {
      std::filesystem::remove(path, empty_ec);
      return !empty_ec;
    }
    if (!PointsIntoWorktreeEntries(path, common_git_dir)) return false;
  }
  // Only what the dispatch's own checkout made goes: a file that it did not
  // put there (a person's, a hook's) keeps the whole directory.
  TRY_ASSIGN(auto source, SourceOfWorktree(path, common_git_dir, {std::string(kHeads) + branch, base_commit}));
  TRY_ASSIGN(auto foreign, FirstFileNotFromCommit(source));
  if (foreign) {
    return Fail(KindError(ErrorKind::InvalidState,
                          "worktree path " + path + " already exists and holds " + *foreign +
                              ", which no dispatch put there; no attempt records the directory, so it is left as it "
                              "is: keep what you need from it, remove it and dispatch again"));
  }
  // git refuses a worktree whose .git file a removal killed half way took
  // first; what is left of it goes by hand.
  if (ours && RunGit(repo_root, {"worktree", "remove", "--force", path})) return true;
  TRY(DeleteWorktreeLeftover(common_git_dir, path));
  return true;
}

bool PointsIntoWorktreeEntries(const std::string& path, const std::string& common_git_dir) {
  auto git_dir = GitDirNamedByGitFile(path);
  return git_dir && git_dir->starts_with(CleanPath(common_git_dir) + "/worktrees/");
}

Status DeleteWorktreeLeftover(const std::string& common_git_dir, const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(NewError("remove " + path + ": " + ec.message()));
  TRY(DropEntryOfMissingWorktree(common_git_dir, path));
  return {};
}

}  // namespace workspace
