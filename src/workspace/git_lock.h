// git's lock files (<file>.lock beside the file it guards) that a git killed
// in the middle left behind. git never removes one it did not take, and a
// lock left in place fails every later command that needs the file. One is
// removed only when nothing can still hold it: no git process works in the
// repository, and the file is older than the git time limit (GitTimeLimit),
// past which every git that vantry starts has been stopped. A young lock
// may be a live git's on another machine or in another container, which the
// process table here does not show.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace workspace {

// The git processes (an executable named git or git-*) whose working
// directory or GIT_DIR lies in the repository of `common_git_dir`: that
// directory, the work tree it belongs to, or any worktree it has an entry
// for. git's own session daemons (fsmonitor--daemon, credential-cache--
// daemon), which never hold a lock of the repository, do not count.
// Processes whose details we may not read (another user's) are not seen.
std::vector<pid_t> GitProcessesIn(const std::string& common_git_dir);

// Removes the lock files at `locks` (those that exist) of the repository of
// `common_git_dir` when nothing can still hold them. Otherwise nothing is
// removed, and the error (invalid state) names the first such file:
// "git lock FILE is held or recent (why); if no git is running in REPO,
// remove it".
Status RemoveStaleGitLocks(const std::string& common_git_dir, const std::vector<std::string>& locks);

}  // namespace workspace
