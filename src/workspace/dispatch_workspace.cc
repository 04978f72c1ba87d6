#include "workspace/dispatch_workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "store/primitives.h"
#include "workspace/code_work.h"
#include "workspace/git.h"
#include "workspace/names.h"
#include "workspace/repository.h"

namespace workspace {

store::DispatchWorkspacePreparer NewDispatchWorkspacePreparer(DispatchOptions options) {
  return
      [options = std::move(options)](const store::Task& task, int64_t attempt_no) -> Result<store::PreparedWorkspace> {
        WorktreeDecision decision = ResolveDispatchWorktreeOptions(task, options);
        if (!decision.use_worktree) return store::PreparedWorkspace{{}, [] {}};
        return ProvisionDispatchWorkspace(decision.options, task, attempt_no);
      };
}

bool DispatchUsesWorktree(const DispatchOptions& options) {
  return !IsBlank(options.workspace_root) || options.strict_worktree;
}

WorktreeDecision ResolveDispatchWorktreeOptions(const store::Task& task, const DispatchOptions& options) {
  WorktreeDecision decision{options, false};
  if (DispatchUsesWorktree(options)) {
    decision.use_worktree = true;
  } else if (TaskLooksLikeCodeWork(task)) {
    decision.use_worktree = true;
    decision.options.strict_worktree = true;
  }
  return decision;
}

Result<store::PreparedWorkspace> ProvisionDispatchWorkspace(const DispatchOptions& options, const store::Task& task,
                                                            int64_t attempt_no) {
  TRY_ASSIGN(auto repo_root, ResolveRepoRoot(options.repo_path));
  std::string workspace_root = ResolveWorkspaceRoot(repo_root, options.workspace_root);
  TRY(EnsureWorkspaceRootIgnored(repo_root, workspace_root));
  TRY_ASSIGN(auto base, ResolveDispatchBase(repo_root, workspace_root, options.base_ref, options.strict_worktree));

  // Neither name can read as an option to git: the branch begins with
  // "vantry/" and the path below the absolute workspace root with "/".
  std::string branch = BuildAttemptBranchName(task.run_id, task.task_id, attempt_no);
  std::string worktree_path = BuildAttemptWorktreePath(workspace_root, task.run_id, task.task_id, attempt_no);

  if (auto made = MakeDirs(ParentDir(worktree_path), 0755); !made) {
    return Fail(Wrap("create worktree parent dir", made.error()));
  }
  struct stat st {};
  if (::lstat(worktree_path.c_str(), &st) == 0) {
    return Fail(KindError(ErrorKind::InvalidState, "worktree path already exists: " + worktree_path));
  }
  if (errno != ENOENT) {
    return Fail(Wrap("stat worktree path", NewError("lstat " + worktree_path + ": " + std::strerror(errno))));
  }
  if (auto added = RunGit(repo_root, {"worktree", "add", "-b", branch, worktree_path, base.base_commit}); !added) {
    return Fail(added.error());
  }

  store::PreparedWorkspace prepared;
  prepared.workspace = store::DispatchWorkspace{base.base_ref, base.base_commit, branch, worktree_path, "created"};
  // Failures are ignored: each step removes what it can, and the directory
  // goes even when git no longer knows the worktree.
  prepared.cleanup = [repo_root = repo_root, worktree_path, branch] {
    (void)RunGit(repo_root, {"worktree", "remove", "--force", worktree_path});
    (void)RunGit(repo_root, {"branch", "-D", branch});
    std::error_code ec;
    std::filesystem::remove_all(worktree_path, ec);
  };
  return prepared;
}

}  // namespace workspace
