#include "workspace/dispatch_workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "db/target.h"
#include "store/vantry/scopes.h"
#include "workspace/attempt_branch.h"
#include "workspace/code_work.h"
#include "workspace/git.h"
#include "workspace/names.h"
#include "workspace/repo_lock.h"
#include "workspace/repository.h"

namespace workspace {

AttemptHolderLookup AttemptRecordedIn(db::Db& db) {
  return [&db](const std::string& worktree_path, const std::string& branch) {
    return store::FindAttemptHolding(db, worktree_path, branch);
  };
}

void RemoveEmptyAttemptParents(const std::string& worktree_path) {
  std::string dir = ParentDir(worktree_path);
  for (int level = 0; level < 2; ++level, dir = ParentDir(dir)) {
    if (::rmdir(dir.c_str()) != 0) return;  // not empty, or not there: it stays
  }
}

store::DispatchWorkspacePreparer NewDispatchWorkspacePreparer(DispatchOptions options) {
  return
      [options = std::move(options)](const store::Task& task, int64_t attempt_no) -> Result<store::PreparedWorkspace> {
        WorktreeDecision decision = ResolveDispatchWorktreeOptions(task, options);
        if (!decision.use_worktree) return store::PreparedWorkspace{{}, [] {}};
        TRY_ASSIGN(auto prepared, ProvisionDispatchWorkspace(decision.options, task, attempt_no));
        if (options.scope_of) {
          auto installed = [&]() -> Status {
            TRY_ASSIGN(auto check, options.scope_of(task));
            return InstallScopeHook(prepared.workspace.worktree_path, check);
          }();
          if (!installed) {
            if (prepared.cleanup) prepared.cleanup();
            return Fail(installed.error());
          }
        }
        return prepared;
      };
}

ScopeLookup ScopeCheckIn(db::Db& db) {
  return [&db](const store::Task& task) -> Result<ScopeCheck> {
    ScopeCheck check;
    TRY_ASSIGN(check.globs, store::ReadTaskPaths(db, task.run_id, task.task_id));
    if (check.globs.empty()) return check;
    TRY_ASSIGN(auto settings, store::ReadRunScopeSettings(db, task.run_id));
    check.enforcement = settings.enforcement == store::kScopeRefuse ? ScopeEnforcement::Refuse : ScopeEnforcement::Warn;
    return check;
  };
}

bool DispatchUsesWorktree(const DispatchOptions& options) {
  return !IsBlank(options.workspace_root) || options.strict_worktree;
}

WorktreeDecision ResolveDispatchWorktreeOptions(const store::Task& task, const DispatchOptions& options) {
  WorktreeDecision decision{options, false, ""};
  if (DispatchUsesWorktree(options)) {
    decision.use_worktree = true;
    decision.reason = options.strict_worktree ? "asked for with --strict-worktree" : "asked for with --workspace-root";
    return decision;
  }
  if (options.no_worktree) {
    decision.reason = "asked for with --no-worktree";
    return decision;
  }
  const std::string setting = EffectiveCodeWork(task, options.run_code_work);
  const bool own = !task.code_work.empty() && task.code_work != kCodeWorkAuto;
  const std::string whose = own ? "the task says --code-work " : "run " + task.run_id + " says --code-work ";
  std::string reason;
  if (setting == kCodeWorkNever) {
    decision.reason = whose + setting;
    return decision;
  }
  if (setting == kCodeWorkAlways) {
    reason = whose + setting;
  } else {
    reason = CodeWorkReason(task);
    if (reason.empty()) {
      decision.reason = NoCodeWorkReason(task);
      return decision;
    }
  }
  decision.use_worktree = true;
  decision.options.strict_worktree = true;
  decision.options.code_work_reason = reason;
  decision.reason = std::move(reason);
  return decision;
}

namespace {

// One attempt's branch and worktree path in its repository, whether the
// branch exists, the commit it starts from, and the repository lock, held
// from before anything is looked at until the attempt is recorded or undone.
struct AttemptTarget {
  Repository repo;
  std::string workspace_root, branch, worktree_path;
  BranchPresence presence = BranchPresence::Absent;
  DispatchBase base;
  std::shared_ptr<RepoLock> lock;
  // The run's landing branch, and whether it exists yet: the run's first
  // code attempt starts it, at its own base.
  std::string landing;
  bool landing_exists = false;
};

Result<AttemptTarget> LockAttemptTarget(const DispatchOptions& options, const store::Task& task, int64_t attempt_no) {
  auto resolved = ResolveRepository(options.repo_path);
  if (!resolved && !options.code_work_reason.empty()) {
    // Nobody asked for a worktree: say why the task got one, and the ways out.
    std::string text = "task " + task.task_id + " was taken for code work because " + options.code_work_reason + "; ";
    text += IsBlank(options.repo_path) ? "run inside the repository, pass --repo-path, or pass --no-worktree"
                                       : "--repo-path " + Quote(TrimSpace(options.repo_path)) +
                                             " is not in a Git worktree; fix it or pass --no-worktree";
    return Fail(InvalidInputError(text, resolved.error()));
  }
  AttemptTarget target;
  TRY_ASSIGN(target.repo, std::move(resolved));
  const Repository& repo = target.repo;
  target.workspace_root = ResolveWorkspaceRoot(repo.root, options.workspace_root);

  // Neither name can read as an option to git: the branch begins with
  // "vantry/" and the path below the absolute workspace root with "/".
  const AttemptLayout layout = options.layout ? *options.layout : LayoutOf(task.run_id, task.task_id);
  target.branch = BuildAttemptBranchName(layout, attempt_no);
  target.worktree_path = BuildAttemptWorktreePath(target.workspace_root, layout, attempt_no);
  NameLimits worktree_fs = FileSystemLimits(target.worktree_path), git_fs = FileSystemLimits(repo.common_git_dir);
  NameLimits limits{std::min(worktree_fs.name_max, git_fs.name_max), std::min(worktree_fs.path_max, git_fs.path_max)};
  TRY(CheckAttemptNameLengths(layout, target.worktree_path, target.branch, repo.common_git_dir, limits));

  TRY_ASSIGN(target.lock, RepoLock::Acquire(repo.common_git_dir, options.lock_wait));

  // A path or branch that an attempt records is that attempt's, whatever is
  // or is not on disk: nothing below may clear, reset or reuse it.
  if (options.attempt_recorded) {
    TRY_ASSIGN(auto holder, options.attempt_recorded(target.worktree_path, target.branch));
    if (holder) {
      const bool path_held = CleanPath(TrimSpace(holder->worktree_path)) == target.worktree_path;
      return Fail(KindError(ErrorKind::InvalidState,
                            (path_held ? "worktree path " + target.worktree_path : "branch " + target.branch) +
                                " already belongs to " + store::AttemptLabel(*holder) + "; it is left as it is"));
    }
  }

  TRY_ASSIGN(target.presence, CheckAttemptBranchName(repo.root, target.branch));
  TRY(EnsureWorkspaceRootIgnored(repo, target.workspace_root));
  std::string base_ref = options.base_ref;
  target.landing = std::string(TrimSpace(options.landing_branch));
  target.landing_exists =
      !target.landing.empty() && ResolveCommit(repo.root, "refs/heads/" + target.landing).has_value();
  if (target.landing_exists && options.start_from_landing) base_ref = target.landing;
  TRY_ASSIGN(target.base, ResolveDispatchBase(repo.root, target.workspace_root, base_ref,
                                              options.strict_worktree ? CleanCheck::Require : CleanCheck::Skip,
                                              OwnDatabaseFiles(options.db_target)));
  return target;
}

// Clears what a dispatch of this attempt that was killed left, none of which
// any attempt records: git's lock on the branch's ref, worktree entries git
// began and never finished, and whatever is at the worktree path or
// registered there. A branch left behind is the add's to reset, when it
// holds nothing beyond the base.
Status ClearWhatAKilledDispatchLeft(const DispatchOptions& options, const AttemptTarget& target) {
  const Repository& repo = target.repo;
  const std::string& worktree_path = target.worktree_path;
  TRY(ClearStaleBranchLock(repo.common_git_dir, target.branch));
  TRY(ClearHalfAddedWorktreeEntries(repo.common_git_dir, target.workspace_root));
  struct stat st {};
  if (::lstat(worktree_path.c_str(), &st) == 0) {
    TRY_ASSIGN(auto abandoned, ClearAbandonedWorktree(repo.root, worktree_path));
    if (!abandoned && options.attempt_recorded) {
      TRY_ASSIGN(abandoned, ClearUnrecordedWorktree(repo.root, repo.common_git_dir, worktree_path, target.branch,
                                                    target.base.base_commit));
    }
    if (!abandoned) {
      return Fail(KindError(ErrorKind::InvalidState, "worktree path already exists: " + worktree_path));
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {  // ENOTDIR: a file where a directory of it goes
    return Fail(Wrap("stat worktree path", NewError("lstat " + worktree_path + ": " + std::strerror(errno))));
  } else {
    // Killed in git's add, a dispatch may leave the branch checked out in a
    // registration whose directory was never made; it would keep the branch
    // from being reused.
    if (target.presence == BranchPresence::Present) TRY(ClearAbandonedWorktree(repo.root, worktree_path));
    // Killed in git's removal (undoing a dispatch) after the directory went,
    // one leaves a registration that refuses the add; no attempt records the
    // path, so it is nobody's.
    if (options.attempt_recorded) TRY(DropEntryOfMissingWorktree(repo.common_git_dir, worktree_path));
  }
  if (target.presence == BranchPresence::Present) {
    TRY(CheckOrphanAttemptBranch(repo.root, target.branch, target.base.base_commit));
  }
  return {};
}

// Adds the branch and the worktree at its path, the repository being clear
// for them; on failure undoes what git got as far as.
Result<store::PreparedWorkspace> AddAttemptWorktree(AttemptTarget target) {
  // From here on the branch is ours: it did not exist, or was an orphan that
  // the add resets to the base.
  const std::string& repo_root = target.repo.root;
  const std::string& worktree_path = target.worktree_path;
  const std::string& branch = target.branch;
  const DispatchBase& base = target.base;
  struct stat st {};
  if (auto made = MakeDirs(ParentDir(worktree_path), 0755); !made) {
    RemoveEmptyAttemptParents(worktree_path);
    return Fail(Wrap("create worktree parent dir", made.error()));
  }
  const std::string create = target.presence == BranchPresence::Present ? "-B" : "-b";
  auto added = RunGit(repo_root, {"worktree", "add", create, branch, worktree_path, base.base_commit});
  // The branch may appear while this dispatch holds the lock, git then
  // refusing to create it before making anything at the path: `git worktree
  // add -b` creates the branch in a git process of its own, which can still
  // finish while the group of a dispatch killed meanwhile is being ended.
  // With nothing on it beyond the base it is reset like any orphan;
  // otherwise it is refused as one, and kept.
  Status orphan;
  if (!added && target.presence == BranchPresence::Absent && ::lstat(worktree_path.c_str(), &st) != 0 &&
      ResolveCommit(repo_root, "refs/heads/" + branch)) {
    orphan = CheckOrphanAttemptBranch(repo_root, branch, base.base_commit);
    if (orphan) added = RunGit(repo_root, {"worktree", "add", "-B", branch, worktree_path, base.base_commit});
  }
  if (!added && ::lstat(worktree_path.c_str(), &st) != 0) {
    // A dispatch killed while git registered the worktree, before its
    // directory was made, leaves a registration that git refuses to add over
    // ("missing but locked"). Cleared, the add is tried once more; resetting
    // the branch, which the failed add may have created already.
    if (auto cleared = ClearAbandonedWorktree(repo_root, worktree_path); cleared && *cleared) {
      added = RunGit(repo_root, {"worktree", "add", "-B", branch, worktree_path, base.base_commit});
    }
  }
  if (!added) {
    // git may have got as far as the branch, the registration and a full
    // checkout (a failing post-checkout hook fails it only then). Failures of
    // the undo are ignored: each step removes what it can.
    (void)RunGit(repo_root, {"worktree", "remove", "--force", "--force", worktree_path});
    std::error_code ec;
    std::filesystem::remove_all(worktree_path, ec);
    if (orphan) (void)RunGit(repo_root, {"branch", "-D", branch});
    RemoveEmptyAttemptParents(worktree_path);
    return Fail(orphan ? added.error() : orphan.error());
  }

  // The run's first code attempt starts its landing branch, at its base.
  const std::string landing = target.landing;
  const bool landing_exists = target.landing_exists;
  bool made_landing = false;
  if (!landing.empty() && !landing_exists && CheckBranchName(landing)) {
    made_landing = static_cast<bool>(RunGit(repo_root, {"branch", landing, base.base_commit}));
  }
  store::PreparedWorkspace prepared;
  prepared.workspace = store::DispatchWorkspace{base.base_ref, base.base_commit, branch, worktree_path, "created"};
  if (landing_exists || made_landing) prepared.workspace.landing_branch = landing;
  // Failures are ignored: each step removes what it can, and the directory
  // goes even when git no longer knows the worktree. The lock is released
  // when the dispatch drops this function, after it ran or after a commit.
  prepared.cleanup = [lock = std::move(target.lock), repo_root, worktree_path, branch, made_landing, landing,
                      base_commit = base.base_commit] {
    (void)RunGit(repo_root, {"worktree", "remove", "--force", worktree_path});
    (void)RunGit(repo_root, {"branch", "-D", branch});
    // Only while it is still where this dispatch made it.
    if (made_landing) (void)RunGit(repo_root, {"update-ref", "-d", "refs/heads/" + landing, base_commit});
    std::error_code ec;
    std::filesystem::remove_all(worktree_path, ec);
    RemoveEmptyAttemptParents(worktree_path);
  };
  return prepared;
}

}  // namespace

Result<store::PreparedWorkspace> ProvisionDispatchWorkspace(const DispatchOptions& options, const store::Task& task,
                                                            int64_t attempt_no) {
  TRY_ASSIGN(auto target, LockAttemptTarget(options, task, attempt_no));
  TRY(ClearWhatAKilledDispatchLeft(options, target));
  return AddAttemptWorktree(std::move(target));
}

}  // namespace workspace
