#include "workspace/attempt_workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "workspace/dispatch_workspace.h"
#include "workspace/git.h"
#include "workspace/names.h"
#include "workspace/repo_lock.h"
#include "workspace/repository.h"

namespace workspace {
namespace {

// The last element of a cleaned path.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Deletes a directory tree. Symbolic links inside it are removed as links;
// what they point to is never touched.
Status DeleteTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(NewError("remove " + path + ": " + ec.message()));
  return {};
}

// The repository of an attempt whose worktree was removed: found through the
// nearest directory above the old path that still exists (the workspace
// root, or the repository itself when the root went too). A root outside the
// repository may lead nowhere, or into some other repository; only one that
// holds the attempt's base commit counts.
std::optional<std::string> RepositoryOfCleanedAttempt(std::string locate, const store::TaskAttempt& previous) {
  struct stat st {};
  while (::stat(locate.c_str(), &st) != 0 && locate != "/" && locate != ".") locate = ParentDir(locate);
  auto repo_root = ResolveRepoRoot(locate);
  if (!repo_root) return std::nullopt;
  std::string_view commit = TrimSpace(previous.base_commit);
  if (!commit.empty() && !ResolveCommit(*repo_root, commit)) return std::nullopt;
  return *repo_root;
}

// Whether nothing is at `path` any more.
Result<bool> Gone(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return Fail(Wrap("stat worktree path", NewError("lstat " + path + ": " + SystemErrorText(errno))));
}

}  // namespace

std::optional<std::string> DeriveWorkspaceRootFromAttempt(std::string_view run_id, std::string_view task_id,
                                                          std::string_view worktree_path) {
  const std::string path = CleanPath(TrimSpace(worktree_path));
  const std::string run_segment = SanitizePathSegment(run_id);
  const std::string task_segment = SanitizePathSegment(task_id);
  const std::string task_dir = ParentDir(path);
  const std::string run_dir = ParentDir(task_dir);
  if (BaseName(task_dir) != task_segment || BaseName(run_dir) != run_segment) return std::nullopt;
  std::string root = ParentDir(run_dir);
  if (JoinPath({root, run_segment, task_segment, BaseName(path)}) != path) return std::nullopt;
  return root;
}

bool FollowsAttemptLayout(const store::TaskAttempt& attempt) {
  auto root = DeriveWorkspaceRootFromAttempt(attempt.run_id, attempt.task_id, attempt.worktree_path);
  if (!root || !root->starts_with('/')) return false;
  return BuildAttemptWorktreePath(*root, attempt.run_id, attempt.task_id, attempt.attempt_no) ==
         CleanPath(TrimSpace(attempt.worktree_path));
}

namespace {

// The options of the next attempt's worktree, carried forward from the
// previous attempt; none when it gets no worktree.
std::optional<DispatchOptions> NextAttemptOptions(const store::Task& task,
                                                  const std::optional<store::TaskAttempt>& previous) {
  if (!previous || IsBlank(previous->worktree_path)) return std::nullopt;
  auto root = DeriveWorkspaceRootFromAttempt(task.run_id, task.task_id, previous->worktree_path);
  if (!root) return std::nullopt;
  DispatchOptions options;
  options.workspace_root = *root;
  options.strict_worktree = true;
  std::string_view ref = TrimSpace(previous->base_ref);
  options.base_ref = std::string(ref.empty() ? std::string_view(previous->base_commit) : ref);
  // The repository is found through the previous worktree while it exists
  // (a directory that is no longer a worktree fails the retry, as it should).
  const std::string previous_path = CleanPath(TrimSpace(previous->worktree_path));
  struct stat st {};
  if (::stat(previous_path.c_str(), &st) == 0) {
    options.repo_path = previous_path;
  } else {
    auto repo = RepositoryOfCleanedAttempt(previous_path, *previous);
    if (!repo) return std::nullopt;
    options.repo_path = *repo;
  }
  return options;
}

}  // namespace

store::DispatchWorkspacePreparer NewAttemptReuseWorkspacePreparer(const store::Task& task,
                                                                  const std::optional<store::TaskAttempt>& previous,
                                                                  AttemptRecordedProbe attempt_recorded) {
  auto options = NextAttemptOptions(task, previous);
  if (!options) return nullptr;
  options->attempt_recorded = std::move(attempt_recorded);
  return NewDispatchWorkspacePreparer(std::move(*options));
}

std::optional<std::string> NextAttemptCommonGitDir(const store::Task& task, const store::TaskAttempt& previous) {
  auto options = NextAttemptOptions(task, previous);
  if (!options || !ResolveDispatchWorktreeOptions(task, *options).use_worktree) return std::nullopt;
  auto repo = ResolveRepository(options->repo_path);
  if (!repo) return std::nullopt;
  return repo->common_git_dir;
}

Status CleanupAttemptWorktree(const store::TaskAttempt& attempt, Removal removal) {
  const std::string path(TrimSpace(attempt.worktree_path));
  if (path.empty()) return {};
  TRY_ASSIGN(auto gone, Gone(path));
  if (gone) return {};
  // Another cleanup may be removing this very worktree: wait for it under
  // the repository's lock, found through the worktree or, when that is half
  // removed already, through the directory above it; then look again.
  auto common = ResolveCommonGitDir(path);
  auto lock_dir = common ? common : ResolveCommonGitDir(ParentDir(path));
  std::shared_ptr<RepoLock> lock;
  if (lock_dir) {
    TRY_ASSIGN(lock, RepoLock::Acquire(*lock_dir));
    TRY_ASSIGN(gone, Gone(path));
    if (gone) return {};
    if (!common) common = ResolveCommonGitDir(path);
  }
  if (!common) {
    if (removal == Removal::Force) return DeleteTree(path);
    return Fail(common.error());
  }
  std::vector<std::string> args{"worktree", "remove"};
  if (removal == Removal::Force) args.push_back("--force");
  args.push_back(path);
  // git runs from the common git directory: that works for every layout,
  // including a separate git directory or a bare repository.
  auto removed = RunGit(*common, args);
  if (!removed) {
    if (removal == Removal::Force) return DeleteTree(path);
    return Fail(removed.error());
  }
  return {};
}

}  // namespace workspace
