#include "workspace/git.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace workspace
