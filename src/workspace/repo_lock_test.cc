#include "workspace/repo_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Another process that holds the lock of `dir` until it is killed.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& dir) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'x';
      (void)!::write(ready[1], &c, 1);
      ::sleep(60);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~OtherHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  void Release() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The wait for another process's lock is bounded by the git time limit and
// shown for as long as it lasts; a lock that comes free in time is taken.
TEST(RepoLock, AWaitForAnotherHolderIsShownAndBoundedByTheGitTimeLimit) {
  TempDir tmp;
  const std::string dir = tmp / "repo.git";
  std::filesystem::create_directories(dir);
  ScopedEnv limit("VANTRY_GIT_TIMEOUT", "1");
  int shown = 0, live = 0;
  LockWaitNotice notice = [&](const std::string& waited_for) -> std::shared_ptr<void> {
    EXPECT_EQ(waited_for, dir);
    ++shown;
    ++live;
    return std::shared_ptr<void>(nullptr, [&](void*) { --live; });
  };
  {
    OtherHolder other(dir);
    auto lock = RepoLock::Acquire(dir, notice);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().message, "lock repository " + dir + ": another vantry command still holds it after 1 s");
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(live, 0);
  }
  // Free: taken at once, nothing shown.
  auto lock = RepoLock::Acquire(dir, notice);
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace workspace
