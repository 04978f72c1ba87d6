// One dispatch at a time works on a repository's attempt branches and
// worktrees. A dispatch holds the lock from the moment it looks at the
// repository until its attempt is recorded or undone, so it can tell a branch
// left by a dispatch that died from one another dispatch is still working on:
// the lock is an flock on the common git directory, which the kernel releases
// when its holder exits, however it exits. Nothing is written to take it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace workspace {

// What a waiting process shows while another one holds the lock: called
// with the common git directory when the wait begins; what it returns is
// released when the wait ends (a status line that clears itself).
using LockWaitNotice = std::function<std::shared_ptr<void>(const std::string& common_git_dir)>;

class RepoLock {
 public:
  // Waits until no other process holds the lock of this common git
  // directory, at most as long as one git command may take (GitTimeLimit):
  // a holder that runs longer is hung past its own limits. Within one
  // process the lock is shared: an operation that prepares several attempts
  // holds it once, until the last holder lets go.
  static Result<std::shared_ptr<RepoLock>> Acquire(const std::string& common_git_dir,
                                                   const LockWaitNotice& notice = nullptr);

  RepoLock(const RepoLock&) = delete;
  RepoLock& operator=(const RepoLock&) = delete;
  ~RepoLock();

 private:
  RepoLock(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  std::string dir_;
  int fd_ = -1;
};

}  // namespace workspace
