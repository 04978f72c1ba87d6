// The attempt branch and worktree before a dispatch creates them: whether git
// can create the branch at all, and what to do with a branch or worktree
// that already exists. Callers hold the repository's RepoLock, so no other
// dispatch is creating or removing attempt branches and worktrees meanwhile.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace workspace {

enum class BranchPresence { Absent, Present };

// One of git's worktree entries (<common git dir>/worktrees/<id>): the
// worktree its gitdir file names, when that names a clean absolute
// <path>/.git, and what its locked file says, trimmed.
struct WorktreeEntry {
  std::string dir, path, locked;
};

// The entries of the repository, read from the files (git may not be able
// to read a half-written one); none when there are none.
Result<std::vector<WorktreeEntry>> ReadWorktreeEntries(const std::string& common_git_dir);

// Refuses, as invalid input, a branch name that git cannot create because
// another branch is in the way: one named like a directory of it (a branch
// `vantry` blocks every `vantry/...`) or one below it. Otherwise reports
// whether the branch itself exists. `branch` is made of the segments that
// names.h builds, so it holds no pattern characters.
Result<BranchPresence> CheckAttemptBranchName(const std::string& repo_root, const std::string& branch);

// An existing attempt branch without a worktree in its place was left by a
// dispatch that did not finish. It may be reused, the worktree's add resetting
// it to the base (`git worktree add -B`), when that loses nothing: no
// worktree has it checked out and every commit on it is already in
// `base_commit`. Otherwise the dispatch fails with an invalid-state error
// that names the branch and how to clear it; the branch is left as it is.
// Resetting rather than deleting keeps the dispatch off the repository-wide
// packed-refs lock, which a git killed elsewhere may have left behind.
Status CheckOrphanAttemptBranch(const std::string& repo_root, const std::string& branch,
                                const std::string& base_commit);

// The lock file of a branch's ref that only vantry moves, and only under
// the caller's RepoLock, is removed when nothing can hold it any more
// (RemoveStaleGitLocks): left by a git killed while it created, moved or
// deleted the branch, it would fail every later update. That is an attempt
// branch before its dispatch hands it out (only a dispatch of this very
// attempt touches it) and a run's landing branch (only a land moves it).
// A lock that may still be held fails with an error that names it. Any
// other lock file of the repository stays.
Status ClearStaleBranchLock(const std::string& common_git_dir, const std::string& branch);

// The lock files in the own git directory of the worktree at `path` (its
// index, HEAD, ORIG_HEAD), when its .git file points into
// `common_git_dir`/worktrees: for a worktree that only vantry works in under
// the caller's RepoLock (a landing worktree), any that is there was left by
// a git killed in the middle, and would fail every later command in it.
// They go when nothing can hold them any more (RemoveStaleGitLocks), or
// none goes and the error names one. Nothing else is touched; a worktree
// that is not such is left alone.
Status ClearStaleWorktreeLocks(const std::string& common_git_dir, const std::string& path);

// A worktree at `path` that git registered but never finished adding (git
// keeps it locked "initializing" until the checkout is done) was left by a
// dispatch killed in the middle: no dispatch is adding one while the caller
// holds the repository lock. It is removed with its directory, and true
// returned; false when `path` is no such worktree, which is then left alone.
Result<bool> ClearAbandonedWorktree(const std::string& repo_root, const std::string& path);

// git's own entries of worktrees it began adding below `workspace_root` and
// never finished: worktrees/<id>/locked says "initializing" and
// worktrees/<id>/gitdir names <path>/.git below the root. The caller holds
// the repository lock, under which every add of a dispatch or a land runs,
// so such an entry was left by a process killed in the middle. Each is
// removed by hand, with the directory at its path: a git killed while it
// wrote the entry's files leaves one that git itself cannot read, and then
// every worktree command of the repository fails, the one that would remove
// it included, whichever attempt or landing worktree it was. The directory
// goes first and the entry's gitdir file next, so that a process killed
// while it clears leaves an entry that is found again or one that git
// passes over, never a worktree without the entry that marks it half added.
// Any other entry stays. Returns whether one was removed.
Result<bool> ClearHalfAddedWorktreeEntries(const std::string& common_git_dir, const std::string& workspace_root);

// git's entry of a worktree at `path` whose directory is gone, which a
// removal killed after it deleted the directory and before the entry
// leaves: git would refuse to add a worktree there ("missing but already
// registered") and count the entry's branch as checked out. The caller
// knows the path to be nobody's (no attempt records it). It is dropped
// through git, unless somebody locked it; returns whether it was. With
// something at `path`, or no entry naming it, nothing is done and no git
// runs.
Result<bool> DropEntryOfMissingWorktree(const std::string& common_git_dir, const std::string& path);

// A complete worktree at `path` with the attempt's `branch` checked out, for
// an attempt that no database row records, was left by a dispatch that died
// after git added it and before the attempt was recorded: nobody was ever
// given it, and while the caller holds the repository lock no dispatch is
// between the two steps. It is removed with its directory (unless git keeps
// it locked), and true returned. So is a directory that git does not know as
// a worktree but that is empty or whose .git file points at the repository's
// worktree entries (PointsIntoWorktreeEntries): the debris of an add or a
// removal that died. Either
// goes only when every file in it is as the checkout of the branch (or, when
// there is none, of `base_commit`) made it; a file that is new or changed
// fails with an invalid-state error that names the path and the file, and
// nothing is removed. Anything else at `path` is left alone, and false
// returned.
//
// A worktree of the branch that git still lists but whose .git file is gone
// (a removal killed half way takes it at any point), which git refuses to
// remove, is removed by hand (DeleteWorktreeLeftover), as is such debris.
Result<bool> ClearUnrecordedWorktree(const std::string& repo_root, const std::string& common_git_dir,
                                     const std::string& path, const std::string& branch,
                                     const std::string& base_commit);

// Whether the .git file of the directory at `path` points at the
// repository's worktree entries: what is left of one of its worktrees once
// git no longer lists it. A .git directory, or a file that names anything
// else, is somebody's own.
bool PointsIntoWorktreeEntries(const std::string& path, const std::string& common_git_dir);

// Deletes the directory tree at `path` (symbolic links in it go as links,
// what they point to stays), then git's entry of a worktree there if one is
// left (DropEntryOfMissingWorktree): for what remains of a worktree that git
// refuses to remove because its .git file went. Whether anything in it is somebody's work is the
// caller's to have checked.
Status DeleteWorktreeLeftover(const std::string& common_git_dir, const std::string& path);

}  // namespace workspace
