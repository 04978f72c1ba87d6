#include "workspace/git_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/process.h"
#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::Exists;
using testing::Git;
using testing::LeaveLock;
using testing::WriteFile;
using namespace std::chrono_literals;

// Waits up to 30 seconds for a file that a hook creates.
bool AppearsSoon(const std::string& path) {
  for (int i = 0; i < 600 && !Exists(path); ++i) ::usleep(50 * 1000);
  return Exists(path);
}

class GitLockTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    Git(repo_, {"worktree", "add", "-q", "-b", "side", linked_});
  }
  // git blocked until the test ends it, working in `dir` (its -C), with
  // `env` added: a shell alias that sleeps, which git waits for.
  std::unique_ptr<ChildProcess> BlockedGit(const std::string& dir, std::vector<std::string> env = {}) {
    const std::string started = tmp_ / ("started-" + std::to_string(++blocked_));
    auto git = ChildProcess::Start(
        {.argv = {"git", "-C", dir, "-c", "alias.nap=!touch '" + started + "'; sleep 60", "nap"},
         .env = std::move(env),
         .withheld = {"GIT_DIR"},
         .dir = {},
         .output_file = {}});
    EXPECT_TRUE(git) << (git ? "" : git.error().message);
    EXPECT_TRUE(AppearsSoon(started));
    return git ? std::move(*git) : nullptr;
  }
  const std::string common_ = repo_ + "/.git";
  const std::string linked_ = tmp_ / "linked";
  int blocked_ = 0;
};

// A git process counts as working in the repository when its working
// directory or its GIT_DIR lies in the main work tree, the git directory or
// any linked worktree; git elsewhere, any other program and git's
// session daemons do not.
TEST_F(GitLockTest, AGitWorkingAnywhereInTheRepositoryIsSeen) {
  const std::string other = tmp_ / "other";
  testing::InitRepoWithCommit(other);
  std::filesystem::create_directories(repo_ + "/src/deep");
  struct Case {
    std::string name, dir;
    std::vector<std::string> env;
    bool seen;
  } cases[] = {
      {"in a directory of the main work tree", repo_ + "/src/deep", {}, true},
      {"in the git directory", common_, {}, true},
      {"in a linked worktree", linked_, {}, true},
      {"elsewhere, with GIT_DIR naming the repository", other, {"GIT_DIR=" + common_}, true},
      {"in another repository", other, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto git = BlockedGit(c.dir, c.env);
    ASSERT_TRUE(git);
    auto seen = GitProcessesIn(common_);
    // The git is the guard's child: the group holds the guard, git, the shell and sleep.
    const bool found = std::any_of(seen.begin(), seen.end(), [&](pid_t pid) { return ::getpgid(pid) == git->group(); });
    EXPECT_EQ(found, c.seen);
  }
  // A program that is not git, at work in the repository, and git's
  // credential cache daemon, which never holds a lock.
  auto sleeper = ChildProcess::Start({.argv = {"sleep", "60"}, .env = {}, .withheld = {}, .dir = repo_, .output_file = {}});
  ASSERT_TRUE(sleeper);
  // The daemon works in its socket's directory, which must be private.
  std::filesystem::create_directories(common_ + "/credential");
  std::filesystem::permissions(common_ + "/credential", std::filesystem::perms::owner_all);
  const std::string socket = common_ + "/credential/socket";
  auto daemon = ChildProcess::Start(
      {.argv = {"git", "credential-cache--daemon", socket}, .env = {}, .withheld = {}, .dir = repo_, .output_file = {}});
  ASSERT_TRUE(daemon) << daemon.error().message;
  ASSERT_TRUE(AppearsSoon(socket));
  EXPECT_TRUE(GitProcessesIn(common_).empty());
}

// A lock is removed only when it is older than the git time limit and no git
// works in the repository; otherwise every lock stays and the error names
// the file and what to check. A git that really holds the lock (a commit
// waiting on its pre-commit hook holds the index) keeps even an old one.
TEST_F(GitLockTest, OnlyALockNothingCanHoldIsRemoved) {
  testing::ScopedEnv limit("VANTRY_GIT_TIMEOUT", "600");
  const std::string index_lock = common_ + "/worktrees/linked/index.lock";
  const std::string ref_lock = common_ + "/refs/heads/side.lock";
  const std::string advice = "; if no git is running in " + repo_ + ", remove it";

  // Left long ago, nobody at work: both go.
  LeaveLock(index_lock, 3600s);
  LeaveLock(ref_lock, 3600s);
  ASSERT_TRUE(RemoveStaleGitLocks(common_, {index_lock, ref_lock, common_ + "/missing.lock"}));
  EXPECT_FALSE(Exists(index_lock));
  EXPECT_FALSE(Exists(ref_lock));

  // A young one keeps an old one company: neither goes.
  LeaveLock(index_lock, 3600s);
  LeaveLock(ref_lock, 5s);
  auto young = RemoveStaleGitLocks(common_, {index_lock, ref_lock});
  ASSERT_FALSE(young);
  EXPECT_EQ(young.error().kind, ErrorKind::InvalidState);
  // "written 5 s ago", or a little more on a busy machine.
  const std::string recent = young.error().Shown();
  EXPECT_TRUE(recent.starts_with("invalid state: git lock " + ref_lock + " is held or recent (written ")) << recent;
  EXPECT_TRUE(recent.ends_with(" s ago, within the git time limit of 600 s)" + advice)) << recent;
  EXPECT_TRUE(Exists(index_lock));
  EXPECT_TRUE(Exists(ref_lock));
  std::filesystem::remove(ref_lock);
  std::filesystem::remove(index_lock);

  // A commit -a blocked in its pre-commit hook holds the worktree's index lock.
  const std::string started = tmp_ / "hook-started";
  WriteFile(common_ + "/hooks/pre-commit", "#!/bin/sh\ntouch '" + started + "'\nsleep 60\n");
  std::filesystem::permissions(common_ + "/hooks/pre-commit", std::filesystem::perms::owner_all);
  WriteFile(linked_ + "/README", "changed\n");
  auto commit = ChildProcess::Start({.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c",
                                              "commit.gpgsign=false", "commit", "-a", "-q", "-m", "work"},
                                     .env = {},
                                     .withheld = {"GIT_DIR", "GIT_INDEX_FILE"},
                                     .dir = linked_,
                                     .output_file = {}});
  ASSERT_TRUE(commit) << commit.error().message;
  ASSERT_TRUE(AppearsSoon(started));
  ASSERT_TRUE(Exists(index_lock));
  std::filesystem::last_write_time(index_lock, std::filesystem::file_time_type::clock::now() - 3600s);
  auto held = RemoveStaleGitLocks(common_, {index_lock});
  ASSERT_FALSE(held);
  const std::string shown = held.error().Shown();
  EXPECT_TRUE(shown.starts_with("invalid state: git lock " + index_lock + " is held or recent (git process "))
      << shown;
  EXPECT_TRUE(shown.ends_with(" is working in the repository)" + advice)) << shown;
  EXPECT_TRUE(Exists(index_lock));

  // Once the commit is stopped (git takes its own lock away then), an old
  // lock left by something else goes again.
  (*commit)->Stop();
  LeaveLock(index_lock, 3600s);
  EXPECT_TRUE(RemoveStaleGitLocks(common_, {index_lock}));
  EXPECT_FALSE(Exists(index_lock));
}

}  // namespace
}  // namespace workspace
