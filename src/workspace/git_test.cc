#include "workspace/git.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::Git;
using testing::InitRepoWithCommit;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(RunGit, ReturnsCombinedOutputUnchangedAndNamesTheCommandOnFailure) {
  TempDir tmp;
  InitRepoWithCommit(tmp.path());

  auto top = RunGit(tmp.path(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top.has_value()) << top.error().message;
  EXPECT_EQ(*top, tmp.path() + "\n");

  // Standard output and standard error land in one stream, in order.
  auto both = RunGit(tmp.path(), {"-c", "alias.both=!echo out; echo err >&2", "both"});
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_EQ(*both, "out\nerr\n");

  auto bad = RunGit(tmp.path(), {"rev-parse", "--verify", "nope^{commit}"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "git rev-parse --verify nope^{commit}: fatal: Needed a single revision");

  // Without any output the exit status is the message.
  WriteFile(tmp / "README", "changed\n");
  auto quiet = RunGit(tmp.path(), {"diff", "--quiet"});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().message, "git diff --quiet: exit status 1");
}

TEST(RunGit, ReportsAnExecutableThatCannotStart) {
  TempDir empty_bin;
  ScopedEnv path("PATH", empty_bin.path());
  auto out = RunGit("/", {"version"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "git version: start git: No such file or directory");
}

TEST(RunGit, IgnoresRepositorySettingsInTheCallersEnvironment) {
  TempDir tmp;
  InitRepoWithCommit(tmp / "mine");
  InitRepoWithCommit(tmp / "other");
  ScopedEnv dir("GIT_DIR", tmp / "other/.git");
  ScopedEnv work_tree("GIT_WORK_TREE", tmp / "other");
  ScopedEnv index("GIT_INDEX_FILE", tmp / "missing/index");
  ScopedEnv common("GIT_COMMON_DIR", tmp / "other/.git");

  auto top = RunGit(tmp / "mine", {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top.has_value()) << top.error().message;
  EXPECT_EQ(*top, tmp / "mine\n");
  // A foreign index would show README as deleted and untracked.
  auto status = RunGit(tmp / "mine", {"status", "--porcelain"});
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, "");
}

TEST(RunGit, ChildReadsDevNullAndInheritsNoOtherDescriptor) {
  TempDir tmp;
  InitRepoWithCommit(tmp.path());
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  auto out = RunGit(tmp.path(), {"-c", "alias.fds=!ls /proc/$$/fd; echo stdin=$(readlink /proc/$$/fd/0)", "fds"});
  ::close(leaky);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_NE(out->find("stdin=/dev/null"), std::string::npos) << *out;
  std::string listing = "\n" + *out;
  EXPECT_EQ(listing.find("\n" + std::to_string(leaky) + "\n"), std::string::npos) << *out;
}

// Waits up to 30 seconds for a process to be gone; true when it is.
bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) ::usleep(50 * 1000);
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A git command that outlives the limit is stopped with everything it
// started, also a process that ignores SIGTERM, and the failure names the
// command and the limit.
TEST(RunGit, AChildPastTheTimeLimitIsStoppedWithItsWholeGroup) {
  TempDir tmp;
  InitRepoWithCommit(tmp.path());
  ScopedEnv limit("VANTRY_GIT_TIMEOUT", "1");
  struct Case {
    std::string name, script;
  } cases[] = {
      {"a hook that sleeps", "sleep 60 & echo $! > '" + tmp / "pid" + "'; wait"},
      {"a hook that ignores SIGTERM", "trap '' TERM; sleep 60 & echo $! > '" + tmp / "pid" + "'; wait; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp / "pid");
    auto out = RunGit(tmp.path(), {"-c", "alias.nap=!" + c.script, "nap"});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "git nap timed out after 1 s");
    auto pid = testing::ReadWholeFile(tmp / "pid");
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(GoneSoon(static_cast<pid_t>(std::stol(*pid)))) << "sleep " << *pid << " is still running";
  }
  // The next command gets the whole limit again.
  auto quick = RunGit(tmp.path(), {"rev-parse", "HEAD"});
  EXPECT_TRUE(quick.has_value()) << quick.error().message;
}

// Output that a hook's background process keeps writing does not hold up
// the answer once git itself is done.
TEST(RunGit, ABackgroundProcessThatKeepsTheOutputOpenDoesNotHoldUpTheAnswer) {
  TempDir tmp;
  InitRepoWithCommit(tmp.path());
  ScopedEnv limit("VANTRY_GIT_TIMEOUT", "60");
  auto out =
      RunGit(tmp.path(), {"-c", "alias.spawn=!echo started; sleep 30 & echo $! > '" + tmp / "pid" + "'", "spawn"});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, "started\n");
  auto pid = testing::ReadWholeFile(tmp / "pid");
  ASSERT_TRUE(pid.has_value());
  ::kill(static_cast<pid_t>(std::stol(*pid)), SIGKILL);
}

TEST(RunGit, TheTimeLimitComesFromTheEnvironmentAndMustBeAWholeNumberOfSeconds) {
  {
    ScopedEnv unset("VANTRY_GIT_TIMEOUT", "");
    auto limit = GitTimeLimit();
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->count(), 600);
  }
  for (const std::string value : {"1", " 45 ", "1000000000"}) {
    ScopedEnv set("VANTRY_GIT_TIMEOUT", value);
    auto limit = GitTimeLimit();
    ASSERT_TRUE(limit.has_value()) << value;
    EXPECT_EQ(limit->count(), std::stoll(value));
  }
  TempDir tmp;
  for (const std::string value : {"0", "-5", "abc", "1.5", "10s", "1000000001", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    ScopedEnv set("VANTRY_GIT_TIMEOUT", value);
    auto limit = GitTimeLimit();
    ASSERT_FALSE(limit.has_value());
    testing::ExpectInvalidInput(limit.error(),
                                "invalid input: VANTRY_GIT_TIMEOUT must be a whole number of seconds from 1 to "
                                "1000000000, not \"" +
                                    value + "\"");
    // No git runs with a limit nobody can read.
    auto out = RunGit(tmp.path(), {"version"});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ErrorKind::InvalidInput);
  }
}

// Variables given for one call reach that child only, and win over the
// caller's own.
TEST(RunGit, OneCallsEnvironmentReachesOnlyThatChild) {
  TempDir tmp;
  InitRepoWithCommit(tmp.path());
  ScopedEnv caller("GIT_INDEX_FILE", tmp / "caller-index");
  auto with = RunGit(tmp.path(), {"read-tree", "HEAD"}, {.env = {"GIT_INDEX_FILE=" + tmp / "call-index"}});
  ASSERT_TRUE(with.has_value()) << with.error().message;
  EXPECT_TRUE(testing::Exists(tmp / "call-index"));
  EXPECT_FALSE(testing::Exists(tmp / "caller-index"));
  auto prompt = RunGit(tmp.path(), {"-c", "alias.p=!echo $GIT_TERMINAL_PROMPT", "p"});
  ASSERT_TRUE(prompt.has_value()) << prompt.error().message;
  EXPECT_EQ(*prompt, "0\n");
}

}  // namespace
}  // namespace workspace
