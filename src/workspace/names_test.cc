#include "workspace/names.h"

#include <gtest/gtest.h>

#include "base/sha1.h"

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
      {"a\xff\xfe"
       "b",
       "a-b"},  // invalid UTF-8 is a separator too
      {"x.lock", "x-lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeSegment(c.in), c.out) << c.in;
}

// Ids that clean alike stay apart; a clean id keeps its plain name.
TEST(Names, IdsThatCleanAlikeGetSegmentsOfTheirOwn) {
  struct Case {
    std::string id, segment;
  } cases[] = {
      {"api", "api"},
      {"T-1", "T-1"},
      {"T.1", "T-1--c86db4"},
      {"T_1", "T-1--2885fa"},
      {"Run #1", "Run-1--fe25c3"},
      {"", "item--da39a3"},
      {" T1", "T1--" + Sha1Hex(" T1").substr(0, 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(AttemptSegment(c.id), c.segment) << c.id;
  // A suffixed segment holds "--", which no clean id has.
  for (const std::string id : {"a-b", "a--b", "x-", "-x"}) {
    EXPECT_EQ(AttemptSegment(id).find("--") != std::string::npos, SanitizeSegment(id) != id) << id;
  }
}

TEST(Names, BranchDirectoryAndSavedRefOfAnAttempt) {
  const AttemptLayout layout = LayoutOf("Run #1", "T.1");
  EXPECT_EQ(layout, (AttemptLayout{"Run-1--fe25c3", "T-1--c86db4"}));
  EXPECT_EQ(BuildAttemptBranchName(layout, 1), "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1");
  EXPECT_EQ(BuildAttemptBranchName(LayoutOf("r", "api"), 12), "vantry/r/api/attempt-12");
  // A task called "landed" (or cleaned to it) keeps clear of the landing branch vantry/<run>/landed.
  for (const std::string task : {"landed", "landed!"}) {
    const std::string branch = BuildAttemptBranchName(LayoutOf("r", task), 1);
    EXPECT_TRUE(branch.starts_with("vantry/r/landed--")) << branch;
    EXPECT_FALSE(branch.starts_with(DefaultLandingBranch("r") + "/")) << branch;
  }
  EXPECT_EQ(DefaultLandingBranch("Run #1"), "vantry/Run-1--fe25c3/landed");
  EXPECT_EQ(BuildAttemptWorktreePath("/repo/.vantry/worktrees", layout, 1),
            "/repo/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-1");
  EXPECT_EQ(BuildSavedWorkRef(layout, 2), "refs/vantry/saved/Run-1--fe25c3/T-1--c86db4/attempt-2");
  // A root given with a trailing slash or dot elements still yields a clean path.
  EXPECT_EQ(BuildAttemptWorktreePath("/tmp/ws/./roots/", AttemptLayout{"item", "item"}, 3),
            "/tmp/ws/roots/item/item/attempt-3");
}

// A recorded path gives its root and its naming: today's, or plain cleaning
// as attempts recorded before the suffix have it.
TEST(Names, RecordedLayoutIsFoundOnlyBelowTheRunAndTaskDirectories) {
  const AttemptLayout suffixed{"Run-1--fe25c3", "T-1--c86db4"}, plain{"Run-1", "T-1"}, r_t1{"r", "T1"};
  struct Case {
    std::string run, task, path;
    std::optional<RecordedLayout> recorded;
  } cases[] = {
      {"r", "T1", "/repo/.vantry/worktrees/r/T1/attempt-1", RecordedLayout{"/repo/.vantry/worktrees", r_t1}},
      {"Run #1", "T.1", "/x/Run-1--fe25c3/T-1--c86db4/attempt-3", RecordedLayout{"/x", suffixed}},
      {"Run #1", "T.1", "/x/Run-1/T-1/attempt-3", RecordedLayout{"/x", plain}},
      {"r", "T1", " /x/r/T1/attempt-1/ ", RecordedLayout{"/x", r_t1}},
      {"r", "T1", "/x/r/T1/anything", RecordedLayout{"/x", r_t1}},  // the last element is not checked
      {"r", "T1", "/x/other/T1/attempt-1", std::nullopt},
      {"r", "T1", "/x/r/T2/attempt-1", std::nullopt},
      {"r", "T1", "/x/r/T1/sub/attempt-1", std::nullopt},
      {"Run #1", "T.1", "/x/Run #1/T.1/attempt-1", std::nullopt},         // not the cleaned names
      {"Run #1", "T.1", "/x/Run-1--fe25c3/T-1/attempt-1", std::nullopt},  // the two namings mixed
      {"T-1", "T.1", "/x/T-1/T-1/attempt-1", RecordedLayout{"/x", {"T-1", "T-1"}}},
      {"r", "T1", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = RecordedLayoutOf(c.run, c.task, c.path);
    ASSERT_EQ(got.has_value(), c.recorded.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->workspace_root, c.recorded->workspace_root) << c.path;
    EXPECT_EQ(got->layout, c.recorded->layout) << c.path;
  }
}

}  // namespace
}  // namespace workspace
