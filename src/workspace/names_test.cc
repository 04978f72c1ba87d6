#include "workspace/names.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

TEST(Names, SegmentsKeepAsciiLettersAndDigitsWithSingleDashes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Run 1", "Run-1"},
      {"Run #1", "Run-1"},
      {"feat/login.v2", "feat-login-v2"},
      {"__x__", "x"},
      {"****", "item"},
      {"", "item"},
      {"   ", "item"},
      {"  T1  ", "T1"},
      {"-rf", "rf"},
      {"../../etc", "etc"},
      {"a..b", "a-b"},
      {"café au lait", "caf-au-lait"},
      {"日本", "item"},
      {"a\xff\xfe" "b", "a-b"},  // invalid UTF-8 is a separator too
      {"x.lock", "x-lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeSegment(c.in), c.out) << c.in;
    EXPECT_EQ(SanitizeGitSegment(c.in), c.out) << c.in;
    EXPECT_EQ(SanitizePathSegment(c.in), c.out) << c.in;
  }
}

TEST(Names, BranchAndDirectoryOfAnAttempt) {
  EXPECT_EQ(BuildAttemptBranchName("Run #1", "T.1", 1), "vantry/Run-1/T-1/attempt-1");
  EXPECT_EQ(BuildAttemptBranchName("-x", "--force", 12), "vantry/x/force/attempt-12");
  EXPECT_EQ(BuildAttemptWorktreePath("/repo/.vantry/worktrees", "Run #1", "T.1", 1),
            "/repo/.vantry/worktrees/Run-1/T-1/attempt-1");
  // A root given with a trailing slash or dot elements still yields a clean path.
  EXPECT_EQ(BuildAttemptWorktreePath("/tmp/ws/./roots/", "..", "/", 3), "/tmp/ws/roots/item/item/attempt-3");
}

}  // namespace
}  // namespace workspace
