// What a worktree holds beyond its commit, looked at and kept without
// touching the worktree, its index or its branch: git reads and writes a
// temporary index instead, filled from a commit and then from the files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace workspace {

// The git directory and work tree to work on, and the commit its content is
// measured against. For a worktree git knows, its own git directory (whose
// HEAD is the worktree's); for a directory git lost track of, the common git
// directory and the commit of the attempt's branch.
struct WorktreeSource {
  std::string git_dir;    // absolute
  std::string work_tree;  // absolute
  std::string commit;     // full commit id
};

// The worktree at `path` when git knows it as a work tree of its own in the
// repository whose common git directory is `common_git_dir`, with its own
// git directory and HEAD; none otherwise (a directory whose .git file is
// gone or points at an entry git no longer has).
std::optional<WorktreeSource> KnownWorktree(const std::string& path, const std::string& common_git_dir);

// KnownWorktree, or else the directory with the common git directory and
// the first of `commits` that resolves (the attempt's branch, then its
// base). Fails when none does.
Result<WorktreeSource> SourceOfWorktree(const std::string& path, const std::string& common_git_dir,
                                        const std::vector<std::string>& commits);

// The first path in the work tree that the commit's checkout did not put
// there as it is: a file that is new (untracked or ignored) or changed.
// Files missing from the work tree do not count. None when there is none.
Result<std::optional<std::string>> FirstFileNotFromCommit(const WorktreeSource& source);

// Keeps the work tree's content (modified, staged and untracked files; not
// ignored ones) as a commit whose parent is the source's commit, under
// `ref` (made or moved, with a reflog entry so that an earlier save stays
// reachable). Returns the ref, or none when the content is the commit's own
// and nothing needed keeping.
Result<std::optional<std::string>> SaveWorktreeContent(const WorktreeSource& source, const std::string& ref,
                                                       const std::string& message);

}  // namespace workspace
