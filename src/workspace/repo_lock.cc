#include "workspace/repo_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "workspace/git.h"

namespace workspace {
namespace {

// How often a waiting process tries the lock again.
constexpr int kRetryMs = 50;

// The locks this process holds, by common git directory. A second flock of
// our own from another descriptor would wait for the first for ever.
std::map<std::string, std::weak_ptr<RepoLock>>& HeldLocks() {
  static std::map<std::string, std::weak_ptr<RepoLock>> held;
  return held;
}

// Takes the lock without waiting: true when taken, false when another
// process holds it.
Result<bool> TryLock(int fd, const std::string& dir) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Fail(NewError("lock repository: flock " + dir + ": " + std::strerror(errno)));
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<RepoLock>> RepoLock::Acquire(const std::string& common_git_dir, const LockWaitNotice& notice) {
  if (auto held = HeldLocks()[common_git_dir].lock()) return held;
  TRY_ASSIGN(auto limit, GitTimeLimit());
  // Close-on-exec: a git child that outlives us must not keep the lock.
  int fd = ::open(common_git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(NewError("lock repository: open " + common_git_dir + ": " + std::strerror(errno)));
  std::shared_ptr<RepoLock> lock(new RepoLock(common_git_dir, fd));  // closes fd on every return below

  TRY_ASSIGN(bool taken, TryLock(fd, common_git_dir));
  if (!taken) {
    std::shared_ptr<void> shown = notice ? notice(common_git_dir) : nullptr;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!taken) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail(NewError("lock repository " + common_git_dir + ": another vantry command still holds it after " +
                             std::to_string(limit.count()) + " s"));
      }
      ::poll(nullptr, 0, kRetryMs);
      TRY_ASSIGN(taken, TryLock(fd, common_git_dir));
    }
  }
  HeldLocks()[common_git_dir] = lock;
  return lock;
}

RepoLock::~RepoLock() {
  HeldLocks().erase(dir_);
  ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace workspace
