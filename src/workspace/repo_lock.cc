#include "workspace/repo_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace workspace {
namespace {

// The locks this process holds, by common git directory. A second flock of
// our own from another descriptor would wait for the first for ever.
std::map<std::string, std::weak_ptr<RepoLock>>& HeldLocks() {
  static std::map<std::string, std::weak_ptr<RepoLock>> held;
  return held;
}

}  // namespace

Result<std::shared_ptr<RepoLock>> RepoLock::Acquire(const std::string& common_git_dir) {
  if (auto held = HeldLocks()[common_git_dir].lock()) return held;
  // Close-on-exec: a git child that outlives us must not keep the lock.
  int fd = ::open(common_git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(NewError("lock repository: open " + common_git_dir + ": " + std::strerror(errno)));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return Fail(NewError("lock repository: flock " + common_git_dir + ": " + std::strerror(e)));
  }
  std::shared_ptr<RepoLock> lock(new RepoLock(common_git_dir, fd));
  HeldLocks()[common_git_dir] = lock;
  return lock;
}

RepoLock::~RepoLock() {
  HeldLocks().erase(dir_);
  ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace workspace
