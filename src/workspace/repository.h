// The repository side of provisioning: where the main repository is, where
// attempt worktrees live and how they are kept out of `git status`, which
// commit an attempt starts from, and whether the repository is clean.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace workspace {

// Where a repository keeps what provisioning touches, as git reports it for
// a path inside one of its work trees.
struct Repository {
  // The work tree that attempt worktrees hang off and whose status is checked:
  // for a path in a linked worktree the main worktree, when the repository
  // has one git can show; otherwise the path's own work tree. With a separate
  // git directory, in a submodule or below a bare repository this is never
  // the directory above the git directory.
  std::string root;
  std::string common_git_dir;  // absolute, cleaned
  std::string exclude_file;    // absolute: info/exclude as git resolves it
};

// A blank path means the current working directory. Fails with the command
// error "repo-path must point to a Git worktree" when git does not know the
// path as part of a work tree.
Result<Repository> ResolveRepository(std::string_view repo_path);

// The `root` of ResolveRepository.
Result<std::string> ResolveRepoRoot(std::string_view repo_path);

// The absolute, cleaned common git directory of the repository that holds
// `path` (a relative path is taken from the current working directory).
// Failures are the git error as is.
Result<std::string> ResolveCommonGitDir(const std::string& path);

// The git directory that the .git file of the worktree at `worktree_path`
// names ("gitdir: <dir>"), cleaned; none when there is no such file or it
// names no absolute directory (a .git directory, a file half written).
std::optional<std::string> GitDirNamedByGitFile(const std::string& worktree_path);

// The configured root when absolute (as given), below the repository root
// when relative, else <repo root>/.vantry/worktrees.
std::string ResolveWorkspaceRoot(std::string_view repo_root, std::string_view configured);

// Adds the workspace root to the repository's exclude file when it lies
// inside the repository root and the file does not list it yet. The line is
// written once and never removed.
Status EnsureWorkspaceRootIgnored(const Repository& repo, const std::string& workspace_root);

struct DispatchBase {
  std::string base_ref;     // the requested ref, or "HEAD"
  std::string base_commit;  // full commit id
};

// Whether a dispatch without a base ref needs a clean repository.
enum class CleanCheck { Skip, Require };

// A requested ref is resolved as it is (no cleanliness check); without one the
// base is HEAD, and CleanCheck::Require first requires a clean repository,
// where `own_files` (absolute paths, see FirstUncommittedChange) do not count.
Result<DispatchBase> ResolveDispatchBase(const std::string& repo_root, const std::string& workspace_root,
                                         std::string_view requested_ref, CleanCheck clean,
                                         const std::vector<std::string>& own_files = {});

// The commit id `ref` names. A ref beginning with "-" is refused before git
// sees it, where it would read as an option.
Result<std::string> ResolveCommit(const std::string& repo_root, std::string_view ref);

// The database file and its write-ahead log and shared-memory companions,
// as absolute paths with the directory's symbolic links resolved (git
// reports the repository's paths that way): the `own_files` below.
std::vector<std::string> OwnDatabaseFiles(std::string_view db_target);

// The folders the programs keep beside a SQLite database file: the logs and
// scratch folders of runners (inbox work) and the logs of drives. Like the
// database's own files they are no change of a repository they lie in;
// anything else beside the database still is.
inline constexpr std::string_view kStateFolders[] = {"logs", "scratch", "drive"};
// Where those folders go: the database's own folder when it is the
// programs' `.agents`, else a `.agents` beside the file; for a database on a
// server, the `.agents` of the working directory.
std::string StateFolderBeside(std::string_view db_file);

// The first path `git status` lists outside the workspace root, or none when
// the repository is clean. `own_files` are absolute paths of files this
// system keeps (the database and its -wal and -shm companions): the ones
// inside the repository are left out of the status, so they neither count
// nor make the directory that holds them look untracked.
Result<std::optional<std::string>> FirstUncommittedChange(const std::string& repo_root,
                                                          const std::string& workspace_root,
                                                          const std::vector<std::string>& own_files = {});

// One entry of `git status --porcelain -z`: the index and work-tree status
// letters ("??" untracked, "!!" ignored, " D" deleted in the work tree) and
// the path exactly as git has it.
struct StatusEntry {
  char index = ' ', worktree = ' ';
  std::string path;
};
std::vector<StatusEntry> ParseStatusEntries(std::string_view porcelain_z);

// A status path at or below a workspace root inside the repository.
bool ShouldIgnoreStatusPath(const std::string& repo_root, const std::string& workspace_root,
                            std::string_view status_path);

}  // namespace workspace
