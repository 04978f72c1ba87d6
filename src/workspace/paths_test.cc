/*
 * Tables of inputs and expected results pin down the lexical rules, with no file system involved.
 * One further test runs makeDirs in a temporary directory and checks the created modes and the
 * error text.
 */
#include "workspace/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

TEST(Paths, CleanJoinAndParent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},          {"/", "/"},       {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},    {"a/../..", ".."}, {"./a/", "a"},      {"a/b/../../c", "c"},
      {"/a/b/..", "/a"},  {"..", ".."},     {"../../x/..", "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(joinPath({"/r", "", ".vantry", "worktrees/"}), "/r/.vantry/worktrees");
  // The ".." is resolved after joining, so an element can cancel the one before it and leave the
  // first directory.
  EXPECT_EQ(joinPath({"/r", "../x"}), "/x");
  EXPECT_EQ(parentDir("/a/b/c"), "/a/b");
  EXPECT_EQ(parentDir("/a"), "/");
  // The root being its own parent is what lets upward walks stop there.
  EXPECT_EQ(parentDir("/"), "/");
  EXPECT_EQ(parentDir("name"), ".");
}

TEST(Paths, RelativeAndEscaping) {
  // "/r-sibling" shares a text prefix with "/r" but no whole element, so the answer must climb out
  // first.
  struct Case {
    std::string base, target;
    std::optional<std::string> rel;
  } cases[] = {
      {"/r", "/r", "."},
      {"/r/", "/r/.vantry/worktrees/", ".vantry/worktrees"},
      {"/r", "/r-sibling", "../r-sibling"},
      {"/r/a", "/r/b/c", "../b/c"},
      {"/r", "/", ".."},
      {"/", "/x", "x"},
      {"/r", "relative", std::nullopt},
      {"a/b", "a/c", "../c"},
  };
  for (const auto& c : cases) EXPECT_EQ(relativePath(c.base, c.target), c.rel) << c.base << " " << c.target;
  EXPECT_TRUE(escapesBase(".."));
  EXPECT_TRUE(escapesBase("../x"));
  // Only a whole ".." element escapes; a name that merely starts with two dots stays inside.
  EXPECT_FALSE(escapesBase("..x"));
  EXPECT_FALSE(escapesBase("."));
}

TEST(Paths, MakeDirsCreatesAncestorsWithTheMode) {
  testing::TempDir tmp;
  // With the umask cleared, mkdir applies 0755 exactly; it is restored before the assertions,
  // which may leave the test early.
  mode_t old = umask(0);
  auto made = makeDirs(tmp / "a/b/c", 0755);
  umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat((tmp / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  EXPECT_TRUE(makeDirs(tmp / "a/b", 0755).has_value());  // already there
  testing::WriteFile(tmp / "file", "");
  auto blocked = makeDirs(tmp / "file/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  // The message names the file that blocks the way, not the requested path, because the recursive
  // call for the parent fails first.
  EXPECT_EQ(blocked.error().message, "mkdir " + (tmp / "file") + ": Not a directory");
}

}  // namespace
}  // namespace workspace
