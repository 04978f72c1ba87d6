/*
 * Keeps lands of one run apart across processes with a non-blocking exclusive flock. The returned
 * object owns the descriptor, so the lock lasts exactly as long as that object; the file itself
 * stays behind, and its mere existence locks nothing.
 */
#include "workspace/land_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "workspace/names.h"

namespace workspace {

Result<std::unique_ptr<LandLock>> LandLock::Take(const std::string& common_git_dir, const std::string& run_id) {
  const std::string path = common_git_dir + "/vantry-land-" + AttemptSegment(run_id) + ".lock";
  // Close-on-exec: a check that outlives us must not keep the run locked.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(NewError("lock land of run " + run_id + ": open " + path + ": " + std::strerror(errno)));
  // From here the object owns fd, so the failure returns below close it too.
  std::unique_ptr<LandLock> lock(new LandLock(fd));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return Fail(NewError("lock land of run " + run_id + ": flock " + path + ": " + std::strerror(errno)));
    }
    char pid[32] = {};
    const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    const std::string holder(TrimSpace(std::string_view(pid, n > 0 ? size_t(n) : 0)));
    return Fail(KindError(ErrorKind::InvalidState,
                          "a land of run " + run_id + " is running" + (holder.empty() ? "" : " (pid " + holder + ")") +
                              "; it reports its own results: land again when it has finished"));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first matters: "123\n" written over "45678\n" would otherwise read "123\n8\n".
  // Failure is ignored because the pid only serves the refusal message.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

LandLock::~LandLock() { ::close(fd_); }  // closing the only descriptor releases the lock

}  // namespace workspace
