// The repository side of provisioning: where the main repository is, where
// attempt worktrees live and how they are kept out of `git status`, which
// commit an attempt starts from, and whether the repository is clean.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace workspace {

// The main repository's root for a path anywhere inside it or inside one of
// its linked worktrees: the parent of the common git directory. A blank path
// means the current working directory. Fails with the command error
// "repo-path must point to a Git worktree" when git does not know the path.
Result<std::string> ResolveRepoRoot(std::string_view repo_path);

// The absolute, cleaned common git directory of the repository that holds
// `path` (a relative path is taken from the current working directory).
// Failures are the git error as is.
Result<std::string> ResolveCommonGitDir(const std::string& path);

// The configured root when absolute (as given), below the repository root
// when relative, else <repo root>/.vantry/worktrees.
std::string ResolveWorkspaceRoot(std::string_view repo_root, std::string_view configured);

// Adds the workspace root to the repository's .git/info/exclude when it lies
// inside the repository and the file does not list it yet. The line is
// written once and never removed.
Status EnsureWorkspaceRootIgnored(const std::string& repo_root, const std::string& workspace_root);

struct DispatchBase {
  std::string base_ref;     // the requested ref, or "HEAD"
  std::string base_commit;  // full commit id
};

// A requested ref is resolved as it is (no cleanliness check); without one the
// base is HEAD, and a strict dispatch first requires a clean repository.
Result<DispatchBase> ResolveDispatchBase(const std::string& repo_root, const std::string& workspace_root,
                                         std::string_view requested_ref, bool strict);

// The commit id `ref` names. A ref beginning with "-" is refused before git
// sees it, where it would read as an option.
Result<std::string> ResolveCommit(const std::string& repo_root, std::string_view ref);

// True when `git status --porcelain` lists anything outside the workspace root.
Result<bool> RepoHasUncommittedChanges(const std::string& repo_root, const std::string& workspace_root);

// A status path at or below a workspace root inside the repository.
bool ShouldIgnoreStatusPath(const std::string& repo_root, const std::string& workspace_root,
                            std::string_view status_path);

}  // namespace workspace
