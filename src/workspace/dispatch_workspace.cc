#include "workspace/dispatch_workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store/primitives.h"
#include "workspace/code_work.h"
#include "workspace/git.h"
#include "workspace/names.h"
#include "workspace/paths.h"
#include "workspace/repository.h"

namespace workspace {

store::DispatchWorkspacePreparer newDispatchWorkspacePreparer(DispatchOptions options) {
  return [options = std::move(options)](const store::Task& task,
                                        int64_t attempt_no) -> Result<store::PreparedWorkspace> {
    WorktreeDecision decision = resolveDispatchWorktreeOptions(task, options);
    if (!decision.use_worktree) return store::PreparedWorkspace{{}, [] {}};
    return provisionDispatchWorkspace(decision.options, task, attempt_no);
  };
}

bool dispatchUsesWorktree(const DispatchOptions& options) {
  return !store::IsBlank(options.workspace_root) || options.strict_worktree;
}

WorktreeDecision resolveDispatchWorktreeOptions(const store::Task& task, const DispatchOptions& options) {
  WorktreeDecision decision{options, false};
  if (dispatchUsesWorktree(options)) {
    decision.use_worktree = true;
  } else if (taskLooksLikeCodeWork(task)) {
    decision.use_worktree = true;
    decision.options.strict_worktree = true;
  }
  return decision;
}

Result<store::PreparedWorkspace> provisionDispatchWorkspace(const DispatchOptions& options, const store::Task& task,
                                                            int64_t attempt_no) {
  auto repo_root = resolveRepoRoot(options.repo_path);
  if (!repo_root) return Fail(repo_root.error());
  std::string workspace_root = resolveWorkspaceRoot(*repo_root, options.workspace_root);
  if (auto ignored = ensureWorkspaceRootIgnored(*repo_root, workspace_root); !ignored) return Fail(ignored.error());
  auto base = resolveDispatchBase(*repo_root, workspace_root, options.base_ref, options.strict_worktree);
  if (!base) return Fail(base.error());

  // Neither name can read as an option to git: the branch begins with
  // "vantry/" and the path below the absolute workspace root with "/".
  std::string branch = buildAttemptBranchName(task.run_id, task.task_id, attempt_no);
  std::string worktree_path = buildAttemptWorktreePath(workspace_root, task.run_id, task.task_id, attempt_no);

  if (auto made = makeDirs(parentDir(worktree_path), 0755); !made) {
    return Fail(Wrap("create worktree parent dir", made.error()));
  }
  struct stat st {};
  if (::lstat(worktree_path.c_str(), &st) == 0) {
    return Fail(SentinelErrorf(store::Sentinel::InvalidState, "worktree path already exists: " + worktree_path));
  }
  if (errno != ENOENT) {
    return Fail(Wrap("stat worktree path", Errorf("lstat " + worktree_path + ": " + std::strerror(errno))));
  }
  if (auto added = runGit(*repo_root, {"worktree", "add", "-b", branch, worktree_path, base->base_commit}); !added) {
    return Fail(added.error());
  }

  store::PreparedWorkspace prepared;
  prepared.workspace = store::DispatchWorkspace{base->base_ref, base->base_commit, branch, worktree_path, "created"};
  // Failures are ignored: each step removes what it can, and the directory
  // goes even when git no longer knows the worktree.
  prepared.cleanup = [repo_root = *repo_root, worktree_path, branch] {
    (void)runGit(repo_root, {"worktree", "remove", "--force", worktree_path});
    (void)runGit(repo_root, {"branch", "-D", branch});
    std::error_code ec;
    std::filesystem::remove_all(worktree_path, ec);
  };
  return prepared;
}

}  // namespace workspace
