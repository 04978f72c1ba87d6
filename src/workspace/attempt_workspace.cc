#include "workspace/attempt_workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "store/vantry/retry.h"
#include "workspace/attempt_branch.h"
#include "workspace/code_work.h"
#include "workspace/dispatch_workspace.h"
#include "workspace/git.h"
#include "workspace/names.h"
#include "workspace/repo_lock.h"
#include "workspace/repository.h"
#include "workspace/saved_work.h"

namespace workspace {
namespace {

// Deletes a directory tree. Symbolic links inside it are removed as links;
// what they point to is never touched.
Status DeleteTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(NewError("remove " + path + ": " + ec.message()));
  return {};
}

// The nearest directory above `path` that exists ("/" or "." at the last).
std::string NearestExistingAbove(const std::string& path) {
  std::string above = ParentDir(path);
  struct stat st {};
  while (::stat(above.c_str(), &st) != 0 && above != "/" && above != ".") above = ParentDir(above);
  return above;
}

// The repository of an attempt whose worktree was removed: found through the
// nearest directory above the old path that still exists (the workspace
// root, or the repository itself when the root went too). A root outside the
// repository may lead nowhere, or into some other repository; only one that
// holds the attempt's base commit counts.
std::optional<std::string> RepositoryOfCleanedAttempt(const std::string& path, const store::TaskAttempt& previous) {
  auto repo_root = ResolveRepoRoot(NearestExistingAbove(path));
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

bool FollowsAttemptLayout(const store::TaskAttempt& attempt) {
  auto recorded = RecordedLayoutOf(attempt.run_id, attempt.task_id, attempt.worktree_path);
  if (!recorded || !recorded->workspace_root.starts_with('/')) return false;
  return BuildAttemptWorktreePath(recorded->workspace_root, recorded->layout, attempt.attempt_no) ==
         CleanPath(TrimSpace(attempt.worktree_path));
}

namespace {

// The options of the next attempt's worktree, carried forward from the
// previous attempt; none when it gets no worktree.
std::optional<DispatchOptions> NextAttemptOptions(const store::Task& task,
                                                  const std::optional<store::TaskAttempt>& previous) {
  if (!previous || IsBlank(previous->worktree_path)) return std::nullopt;
  auto recorded = RecordedLayoutOf(task.run_id, task.task_id, previous->worktree_path);
  if (!recorded) return std::nullopt;
  DispatchOptions options;
  options.workspace_root = recorded->workspace_root;
  options.layout = recorded->layout;
  options.strict_worktree = true;
  std::string_view ref = TrimSpace(previous->base_ref);
  options.base_ref = std::string(ref.empty() ? std::string_view(previous->base_commit) : ref);
  auto repo = RepoPathOfAttempt(*previous);
  if (!repo) return std::nullopt;
  options.repo_path = std::move(*repo);
  return options;
}

}  // namespace

std::optional<std::string> RepoPathOfAttempt(const store::TaskAttempt& attempt) {
  // The repository is found through the worktree while it exists (a
  // directory that is no longer a worktree fails what comes next, as it
  // should).
  const std::string path = CleanPath(TrimSpace(attempt.worktree_path));
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  return RepositoryOfCleanedAttempt(path, attempt);
}

store::DispatchWorkspacePreparer NewAttemptReuseWorkspacePreparer(const store::Task& task,
                                                                  const std::optional<store::TaskAttempt>& previous,
                                                                  AttemptHolderLookup attempt_recorded,
                                                                  LockWaitNotice lock_wait, std::string landing_branch,
                                                                  ScopeLookup scope_of) {
  auto options = NextAttemptOptions(task, previous);
  if (!options) return nullptr;
  options->attempt_recorded = std::move(attempt_recorded);
  options->lock_wait = std::move(lock_wait);
  options->landing_branch = std::move(landing_branch);
  options->scope_of = std::move(scope_of);
  return NewDispatchWorkspacePreparer(std::move(*options));
}

store::DispatchWorkspacePreparer NextAttemptPreparer(const store::Task& task,
                                                     const std::optional<store::TaskAttempt>& previous,
                                                     NextAttemptSettings settings) {
  const bool had_worktree = previous && !IsBlank(previous->worktree_path);
  if (!had_worktree && EffectiveCodeWork(task, settings.run_code_work) != kCodeWorkAlways) return nullptr;
  // Beside the previous worktree; when its repository cannot be found any
  // more, without one (another repository, the one around the working
  // directory say, is not the task's).
  if (had_worktree)
    return NewAttemptReuseWorkspacePreparer(task, previous, settings.attempt_recorded, settings.lock_wait,
                                            settings.landing_branch, settings.scope_of);
  // A task that always wants one, whose previous attempt had none, gets one
  // as a dispatch would: in the repository around the working directory.
  DispatchOptions options;
  options.strict_worktree = true;
  options.base_ref = previous ? store::PreviousBase(*previous) : std::string();
  options.attempt_recorded = std::move(settings.attempt_recorded);
  options.lock_wait = std::move(settings.lock_wait);
  options.landing_branch = std::move(settings.landing_branch);
  options.db_target = std::move(settings.db_target);
  options.run_code_work = std::move(settings.run_code_work);
  options.scope_of = std::move(settings.scope_of);
  return NewDispatchWorkspacePreparer(std::move(options));
}

std::optional<std::string> NextAttemptCommonGitDir(const store::Task& task, const store::TaskAttempt& previous) {
  auto options = NextAttemptOptions(task, previous);
  if (!options || !ResolveDispatchWorktreeOptions(task, *options).use_worktree) return std::nullopt;
  auto repo = ResolveRepository(options->repo_path);
  if (!repo) return std::nullopt;
  return repo->common_git_dir;
}

namespace {

// The common git directory that a .git file points into
// ("gitdir: <common>/worktrees/<id>"), when it is one.
std::optional<std::string> CommonGitDirFromGitFile(const std::string& worktree_path) {
  auto git_dir = GitDirNamedByGitFile(worktree_path);
  if (!git_dir) return std::nullopt;
  size_t entries = git_dir->rfind("/worktrees/");
  if (entries == std::string::npos || entries == 0) return std::nullopt;
  const std::string named = git_dir->substr(0, entries);
  auto common = ResolveCommonGitDir(named);
  if (!common || *common != named) return std::nullopt;
  return *common;
}

// The repository of an attempt's worktree: through the worktree itself, else
// through where its .git file points, else through the nearest directory
// above it that still exists (a worktree half removed, one that lost its
// .git file, or one that another cleanup removed with its empty folders
// meanwhile).
std::optional<std::string> CommonGitDirOfWorktree(const std::string& path) {
  if (auto common = ResolveCommonGitDir(path)) return *common;
  if (auto common = CommonGitDirFromGitFile(path)) return common;
  if (auto common = ResolveCommonGitDir(NearestExistingAbove(path))) return *common;
  return std::nullopt;
}

// The first change that `git status` shows in a worktree git knows: what a
// removal without --force would refuse over.
Result<std::optional<std::string>> FirstChangeInWorktree(const std::string& path) {
  TRY_ASSIGN(auto out, RunGit(path, {"status", "--porcelain", "-z"}));
  auto entries = ParseStatusEntries(out);
  if (entries.empty()) return std::nullopt;
  return entries.front().path;
}

// The content of the attempt's worktree at `path`, measured against its
// HEAD, or in a directory git no longer knows against the attempt's branch
// (its base when the branch is gone).
Result<WorktreeSource> SourceOfAttempt(const store::TaskAttempt& attempt, const std::string& path,
                                       const std::string& common) {
  std::vector<std::string> commits;
  if (!IsBlank(attempt.branch_name)) commits.push_back("refs/heads/" + std::string(TrimSpace(attempt.branch_name)));
  commits.push_back(attempt.base_commit);
  return SourceOfWorktree(path, common, commits);
}

// Keeps the worktree's uncommitted work before a forced removal; the saved
// ref, or empty when nothing needed keeping. In a directory git no longer
// knows, files missing since the checkout are what a removal already did,
// so only a new or changed file calls for saving.
Result<std::string> SaveBeforeRemoval(const store::TaskAttempt& attempt, const std::string& path,
                                      const std::string& common, bool known) {
  const std::string who = store::AttemptLabel(attempt);
  auto recorded = RecordedLayoutOf(attempt.run_id, attempt.task_id, path);
  const AttemptLayout layout = recorded ? recorded->layout : LayoutOf(attempt.run_id, attempt.task_id);
  auto saved = [&]() -> Result<std::optional<std::string>> {
    if (known) {
      // Most worktrees hold nothing beyond their commit: one status says so.
      TRY_ASSIGN(auto change, FirstChangeInWorktree(path));
      if (!change) return std::nullopt;
    }
    TRY_ASSIGN(auto source, SourceOfAttempt(attempt, path, common));
    if (!known) {
      TRY_ASSIGN(auto first, FirstFileNotFromCommit(source));
      if (!first) return std::nullopt;
    }
    return SaveWorktreeContent(source, BuildSavedWorkRef(layout, attempt.attempt_no),
                               "vantry: work left in " + path + " by " + who + ", saved before its removal");
  }();
  if (!saved) {
    return Fail(
        Wrap("save the work in " + path + " of " + who + " before removing it (nothing was removed)", saved.error()));
  }
  return saved->value_or("");
}

}  // namespace

Result<WorktreeCleanup> CleanupAttemptWorktree(const store::TaskAttempt& attempt, Removal removal,
                                               const LockWaitNotice& lock_wait) {
  WorktreeCleanup outcome;
  const std::string path(TrimSpace(attempt.worktree_path));
  if (path.empty()) return outcome;
  TRY_ASSIGN(auto gone, Gone(path));
  if (gone) return outcome;
  // Another cleanup may be removing this very worktree: wait for it under
  // the repository's lock, then look again.
  auto common = CommonGitDirOfWorktree(path);
  std::shared_ptr<RepoLock> lock;
  if (common) {
    TRY_ASSIGN(lock, RepoLock::Acquire(*common, lock_wait));
    TRY_ASSIGN(gone, Gone(path));
    if (gone) return outcome;
    // A dispatch or land killed while git added a worktree below the root
    // leaves an entry that fails every worktree command of the repository,
    // the removal below included.
    if (auto recorded = RecordedLayoutOf(attempt.run_id, attempt.task_id, path)) {
      TRY(ClearHalfAddedWorktreeEntries(*common, recorded->workspace_root));
    }
  }
  // A recorded path that is a symbolic link is no worktree, and what it
  // points to is not the attempt's: only the link goes.
  std::error_code link_ec;
  const bool is_link = std::filesystem::is_symlink(std::filesystem::symlink_status(path, link_ec));
  if (!common) {
    // Removed by another cleanup after all, folders and all.
    TRY_ASSIGN(gone, Gone(path));
    if (gone) return outcome;
    if (removal == Removal::Force && is_link) {
      TRY(DeleteTree(path));
      return outcome;
    }
    if (removal == Removal::Force) {
      return Fail(NewError("save the work in " + path + " before removing it (nothing was removed): no git " +
                           "repository holds it; remove it by hand"));
    }
    return Fail(ResolveCommonGitDir(path).error());
  }

  std::vector<std::string> args{"worktree", "remove"};
  if (removal == Removal::Force) args.push_back("--force");
  args.push_back(path);
  if (removal == Removal::Force) {
    if (!is_link) {
      const bool known = KnownWorktree(path, *common).has_value();
      TRY_ASSIGN(outcome.saved_ref, SaveBeforeRemoval(attempt, path, *common, known));
    }
    // git runs from the common git directory: that works for every layout,
    // including a separate git directory or a bare repository.
    if (!RunGit(*common, args)) TRY(DeleteWorktreeLeftover(*common, path));
    if (FollowsAttemptLayout(attempt)) RemoveEmptyAttemptParents(path);
    return outcome;
  }

  // A clean worktree goes at the first try; only when git refuses is it
  // worth finding out why.
  auto removed = RunGit(*common, args);
  if (removed) {
    if (FollowsAttemptLayout(attempt)) RemoveEmptyAttemptParents(path);
    return outcome;
  }
  std::optional<std::string> change;
  auto git_file_gone = Gone(path + "/.git");
  if (!is_link && KnownWorktree(path, *common)) {
    TRY_ASSIGN(change, FirstChangeInWorktree(path));
  } else if (!is_link && FollowsAttemptLayout(attempt) &&
             ((git_file_gone && *git_file_gone) || PointsIntoWorktreeEntries(path, *common))) {
    // Half removed by a cleanup that was killed: git deletes the files in no
    // fixed order and its own entry last, so the .git file may be gone
    // while git still lists the worktree; an entry may also go before the
    // directory (a prune drops one whose .git file went), leaving a .git
    // file that points at nothing. Git refuses each. That cleanup had
    // decided to remove it; a worker's file that is still there keeps it
    // all the same.
    TRY_ASSIGN(auto source, SourceOfAttempt(attempt, path, *common));
    TRY_ASSIGN(change, FirstFileNotFromCommit(source));
    if (!change) {
      TRY(DeleteWorktreeLeftover(*common, path));
      RemoveEmptyAttemptParents(path);
      return outcome;
    }
  }
  if (!change) return Fail(removed.error());
  outcome.removed = false;
  outcome.first_change = *change;
  return outcome;
}

}  // namespace workspace
