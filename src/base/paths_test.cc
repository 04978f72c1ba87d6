/*
 * Checks the path helpers on literal paths, none of which has to exist on disk.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace {

TEST(Paths, CleanJoinAndParent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},         {"/", "/"},        {"//a//b/", "/a/b"},     {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},   {"a/../..", ".."}, {"./a/", "a"},           {"a/b/../../c", "c"},
      {"/a/b/..", "/a"}, {"..", ".."},      {"../../x/..", "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(JoinPath({"/r", "", ".vantry", "worktrees/"}), "/r/.vantry/worktrees");
  // A ".." in a later element may climb out of an earlier one, so joining alone does not confine a
  // path to its base.
  EXPECT_EQ(JoinPath({"/r", "../x"}), "/x");
  EXPECT_EQ(ParentDir("/a/b/c"), "/a/b");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("/"), "/");
  EXPECT_EQ(ParentDir("name"), ".");
}

TEST(Paths, RelativeAndEscaping) {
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
  // The "/r-sibling" row would fail if paths were compared by leading characters instead of whole
  // elements.
  for (const auto& c : cases) EXPECT_EQ(RelativePath(c.base, c.target), c.rel) << c.base << " " << c.target;
  EXPECT_TRUE(EscapesBase(".."));
  EXPECT_TRUE(EscapesBase("../x"));
  // A name that merely starts with two dots stays inside the base.
  EXPECT_FALSE(EscapesBase("..x"));
  EXPECT_FALSE(EscapesBase("."));
}

}  // namespace
