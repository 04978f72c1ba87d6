#include "workspace/saved_work.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::Git;
using testing::ReadWholeFile;
using testing::ScopedEnv;
using testing::WriteFile;

// A linked worktree on its own branch, as an attempt has one.
class SavedWorkTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    Git(repo_, {"worktree", "add", "-q", "-b", "vantry/r/T1/attempt-1", wt_});
    common_ = Git(repo_, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  }
  WorktreeSource Known() {
    auto known = KnownWorktree(wt_, common_);
    EXPECT_TRUE(known.has_value());
    return known.value_or(WorktreeSource{});
  }
  std::string wt_ = tmp_ / "wt";
  std::string common_;
  const std::string ref_ = "refs/vantry/saved/r/T1/attempt-1";
};

// What a worker leaves is kept as one commit on top of the worktree's HEAD:
// new, changed and staged files, but not ignored ones. The worktree, its
// index and its branch stay exactly as they were, also when the caller's
// environment names another index.
TEST_F(SavedWorkTest, SavingKeepsTheContentAndTouchesNothing) {
  ScopedEnv foreign_index("GIT_INDEX_FILE", tmp_ / "foreign-index");
  WriteFile(wt_ + "/README", "changed\n");
  WriteFile(wt_ + "/staged.txt", "staged\n");
  Git(wt_, {"add", "staged.txt"});
  WriteFile(wt_ + "/notes/todo.txt", "todo\n");
  WriteFile(wt_ + "/.gitignore", "*.o\n");
  WriteFile(wt_ + "/main.o", "object\n");
  const std::string status_before = Git(wt_, {"status", "--porcelain"});
  const std::string index_before = Git(wt_, {"ls-files", "--stage"});

  auto saved = SaveWorktreeContent(Known(), ref_, "saved for the test");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, ref_);
  EXPECT_EQ(Git(repo_, {"rev-parse", ref_ + "^"}), head_);
  EXPECT_EQ(Git(repo_, {"ls-tree", "-r", "--name-only", ref_}), ".gitignore\nREADME\nnotes/todo.txt\nstaged.txt");
  EXPECT_EQ(Git(repo_, {"show", ref_ + ":README"}), "changed");
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s", ref_}), "saved for the test");
  EXPECT_EQ(Git(wt_, {"status", "--porcelain"}), status_before);
  EXPECT_EQ(Git(wt_, {"ls-files", "--stage"}), index_before);
  EXPECT_EQ(Git(repo_, {"rev-parse", "vantry/r/T1/attempt-1"}), head_);
  EXPECT_FALSE(testing::Exists(tmp_ / "foreign-index"));

  // Saved again with more work, the ref moves and the earlier save stays
  // reachable through its log.
  const std::string first = Git(repo_, {"rev-parse", ref_});
  WriteFile(wt_ + "/more.txt", "more\n");
  auto again = SaveWorktreeContent(Known(), ref_, "saved again");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(Git(repo_, {"rev-parse", ref_ + "@{1}"}), first);
  EXPECT_EQ(Git(repo_, {"show", ref_ + ":more.txt"}), "more");
}

TEST_F(SavedWorkTest, ACleanWorktreeHasNothingToSave) {
  WriteFile(repo_ + "/.git/info/exclude", "*.tmp\n");
  WriteFile(wt_ + "/scratch.tmp", "ignored\n");
  auto saved = SaveWorktreeContent(Known(), ref_, "nothing");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(saved->has_value());
  EXPECT_EQ(Git(repo_, {"for-each-ref", "refs/vantry/"}), "");
}

// Measured against the checkout of a commit, only what the checkout did not
// make counts: a new file (ignored or not) or a changed one, never a missing one.
TEST_F(SavedWorkTest, OnlyNewOrChangedFilesAreNotFromTheCommit) {
  WriteFile(repo_ + "/.git/info/exclude", "*.tmp\n");
  struct Case {
    std::string name, file, content;
    std::optional<std::string> first;
  } cases[] = {
      {"as checked out", "", "", std::nullopt},
      {"a file removed", "-README", "", std::nullopt},
      {"a new file", "notes.txt", "x\n", "notes.txt"},
      {"a new file in a new directory", "a/b/c.txt", "x\n", "a/b/c.txt"},
      {"an ignored file", "scratch.tmp", "x\n", "scratch.tmp"},
      {"a changed file", "README", "changed\n", "README"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Git(wt_, {"reset", "-q", "--hard"});
    Git(wt_, {"clean", "-q", "-f", "-d", "-x"});
    if (c.file.starts_with('-')) {
      std::filesystem::remove(wt_ + "/" + c.file.substr(1));
    } else if (!c.file.empty()) {
      WriteFile(wt_ + "/" + c.file, c.content);
    }
    // As a directory git no longer knows: through the common git directory.
    auto first = FirstFileNotFromCommit(WorktreeSource{common_, wt_, head_});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, c.first);
  }
}

// A directory that lost its worktree entry is not a worktree git knows; its
// content is then measured against the first commit that resolves.
TEST_F(SavedWorkTest, ADirectoryGitLostIsMeasuredAgainstTheAttemptsBranch) {
  const std::string entry = Git(wt_, {"rev-parse", "--absolute-git-dir"});
  EXPECT_EQ(Known().git_dir, entry);
  EXPECT_EQ(Known().commit, head_);
  std::filesystem::remove_all(entry);
  EXPECT_FALSE(KnownWorktree(wt_, common_).has_value());
  auto source = SourceOfWorktree(wt_, common_, {"refs/heads/no-such-branch", "refs/heads/vantry/r/T1/attempt-1"});
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(source->git_dir, common_);
  EXPECT_EQ(source->commit, head_);
  auto none = SourceOfWorktree(wt_, common_, {"refs/heads/no-such-branch", ""});
  EXPECT_FALSE(none);
  // Below the main worktree a directory without its .git file is part of the
  // main worktree, not a worktree of its own.
  std::filesystem::create_directories(repo_ + "/sub");
  EXPECT_FALSE(KnownWorktree(repo_ + "/sub", common_).has_value());
}

}  // namespace
}  // namespace workspace
