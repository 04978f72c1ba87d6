// The commit check of an attempt's write scope. It lives in the attempt's
// worktree alone: the worktree's own configuration (extensions.worktreeConfig,
// then `git config --worktree core.hooksPath`) points git at a hooks folder
// inside that worktree's git directory, so the user's checkout and every other
// worktree keep the hooks they had. The folder's pre-commit lists the staged
// paths outside the scope (git's own pathspec matching, `:(exclude,glob)`),
// warns or refuses, and then runs the repository's own pre-commit; any other
// hook the repository had when the check was installed is forwarded as is.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace workspace {

enum class ScopeEnforcement { Warn, Refuse };

struct ScopeCheck {
  std::string thread_id;           // named in the message, for `inbox scope --thread`
  std::vector<std::string> globs;  // normalised; empty: no scope, nothing is installed
  ScopeEnforcement enforcement = ScopeEnforcement::Warn;
};

// Installs the check in the worktree at `worktree`. Installing again rewrites
// it (a wider scope, say) and keeps what it forwards to.
Status InstallScopeHook(const std::string& worktree, const ScopeCheck& check);

// Rewrites only the scope the installed check reads; a worktree without the
// check is left alone (false).
Result<bool> UpdateScopeGlobs(const std::string& worktree, const std::vector<std::string>& globs);

// The files a commit range changed outside the globs (`git diff --name-only
// --no-renames from..to`, excluding the scope), in git's order.
Result<std::vector<std::string>> PathsOutsideScope(const std::string& repo, const std::string& from,
                                                   const std::string& to, const std::vector<std::string>& globs);

}  // namespace workspace
