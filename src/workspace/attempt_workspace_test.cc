#include "workspace/attempt_workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::BranchExists;
using testing::CommitFile;
using testing::Exists;
using testing::Git;
using testing::ReadWholeFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

store::Task TaskOf(const std::string& run_id, const std::string& task_id) {
  store::Task task;
  task.run_id = run_id;
  task.task_id = task_id;
  task.title = "Notes";
  task.acceptance_json = "[]";
  return task;
}

store::TaskAttempt AttemptAt(const std::string& run_id, const std::string& task_id, int64_t attempt_no,
                             const std::string& path) {
  store::TaskAttempt attempt;
  attempt.run_id = run_id;
  attempt.task_id = task_id;
  attempt.attempt_no = attempt_no;
  attempt.worktree_path = path;
  return attempt;
}

// Only the attempt's own directory may be deleted outright.
TEST(AttemptLayout, ARecordedPathMustBeTheAttemptsOwnDirectory) {
  struct Case {
    std::string run, task;
    int64_t attempt_no;
    std::string path;
    bool follows;
  } cases[] = {
      {"r", "T1", 2, "/repo/.vantry/worktrees/r/T1/attempt-2", true},
      {"Run #1", "T.1", 1, "/x/Run-1--fe25c3/T-1--c86db4/attempt-1/", true},
      {"Run #1", "T.1", 1, "/x/Run-1/T-1/attempt-1/", true},  // recorded before ids got their suffix
      {"Run #1", "T.1", 1, "/x/Run-1--fe25c3/T-1/attempt-1", false},
      {"r", "T1", 2, "/repo/.vantry/worktrees/r/T1/attempt-1", false},  // another attempt's
      {"r", "T1", 1, "/repo/.vantry/worktrees/r/T1/attempt-01", false},
      {"r", "T1", 1, "/repo/.vantry/worktrees/r/T2/attempt-1", false},  // another task's
      {"r", "T1", 1, "/repo/.vantry/worktrees/q/T1/attempt-1", false},  // another run's
      {"r", "T1", 1, "/home/me/project", false},
      {"r", "T1", 1, "/repo/.vantry/worktrees/r/T1/attempt-1/..", false},
      {"r", "T1", 1, "r/T1/attempt-1", false},  // relative
      {"r", "T1", 1, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FollowsAttemptLayout(AttemptAt(c.run, c.task, c.attempt_no, c.path)), c.follows) << c.path;
  }
}

class AttemptWorkspaceTest : public testing::RepoTest {
 protected:
  // Attempt 1 of r/T1 as a dispatch leaves it: its own branch and worktree
  // below `root`, from the repository's HEAD.
  store::TaskAttempt FirstAttempt(const std::string& root) {
    store::TaskAttempt a = AttemptAt("r", "T1", 1, root + "/r/T1/attempt-1");
    a.base_ref = "HEAD";
    a.base_commit = head_;
    a.branch_name = "vantry/r/T1/attempt-1";
    a.workspace_status = "completed";
    std::filesystem::create_directories(root + "/r/T1");
    Git(repo_, {"worktree", "add", "-q", "-b", a.branch_name, a.worktree_path, head_});
    return a;
  }
  std::string Commit(const std::string& file) { return CommitFile(repo_, file, file + "\n", file); }
  std::string root_ = repo_ + "/.vantry/worktrees";
};

TEST_F(AttemptWorkspaceTest, NoPreparerWithoutAPreviousWorktreeInTheLayout) {
  store::Task task = TaskOf("r", "T1");
  EXPECT_FALSE(NewAttemptReuseWorkspacePreparer(task, std::nullopt));
  EXPECT_FALSE(NewAttemptReuseWorkspacePreparer(task, AttemptAt("r", "T1", 1, "  ")));
  EXPECT_FALSE(NewAttemptReuseWorkspacePreparer(task, AttemptAt("r", "T1", 1, repo_)));
  EXPECT_FALSE(NewAttemptReuseWorkspacePreparer(task, AttemptAt("r", "T1", 1, root_ + "/r/other/attempt-1")));
}

// The next attempt sits beside the previous one and starts from the same
// base ref, resolved again: "HEAD" is where HEAD is now.
TEST_F(AttemptWorkspaceTest, TheNextAttemptGetsItsOwnWorktreeUnderTheSameRoot) {
  store::TaskAttempt previous = FirstAttempt(root_);
  WriteFile(previous.worktree_path + "/work.txt", "half done\n");
  std::string moved = Commit("second");
  ASSERT_NE(moved, head_);

  auto prepare = NewAttemptReuseWorkspacePreparer(TaskOf("r", "T1"), previous);
  ASSERT_TRUE(prepare);
  auto prepared = prepare(TaskOf("r", "T1"), 2);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const store::DispatchWorkspace& ws = prepared->workspace;
  const std::string path = root_ + "/r/T1/attempt-2";
  EXPECT_EQ(ws.worktree_path, path);
  EXPECT_EQ(ws.branch_name, "vantry/r/T1/attempt-2");
  EXPECT_EQ(ws.base_ref, "HEAD");
  EXPECT_EQ(ws.base_commit, moved);
  EXPECT_EQ(ws.workspace_status, "created");
  EXPECT_EQ(Git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "vantry/r/T1/attempt-2");
  EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), moved);
  EXPECT_EQ(ReadWholeFile(previous.worktree_path + "/work.txt"), "half done\n");

  // Undoing the new attempt leaves the previous one alone.
  prepared->cleanup();
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(BranchExists(repo_, "vantry/r/T1/attempt-2"));
  EXPECT_TRUE(BranchExists(repo_, previous.branch_name));
  EXPECT_TRUE(Exists(previous.worktree_path + "/work.txt"));
}

TEST_F(AttemptWorkspaceTest, WithoutABaseRefTheNextAttemptStartsFromThePreviousBaseCommit) {
  store::TaskAttempt previous = FirstAttempt(root_);
  previous.base_ref = " ";
  Commit("second");
  auto prepared = NewAttemptReuseWorkspacePreparer(TaskOf("r", "T1"), previous)(TaskOf("r", "T1"), 2);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->workspace.base_ref, head_);
  EXPECT_EQ(prepared->workspace.base_commit, head_);
  EXPECT_EQ(Git(root_ + "/r/T1/attempt-2", {"rev-parse", "HEAD"}), head_);
}

// After cleanup removed the previous worktree (and maybe more), the
// repository is found through what is left of the root.
TEST_F(AttemptWorkspaceTest, APreviousWorktreeAlreadyCleanedAwayStillLeadsToTheRepository) {
  for (const std::string removed : {"worktree", "whole root"}) {
    SCOPED_TRACE(removed);
    store::TaskAttempt previous = FirstAttempt(root_);
    Git(repo_, {"worktree", "remove", previous.worktree_path});
    if (removed == "whole root") std::filesystem::remove_all(repo_ + "/.vantry");
    auto prepare = NewAttemptReuseWorkspacePreparer(TaskOf("r", "T1"), previous);
    ASSERT_TRUE(prepare);
    auto prepared = prepare(TaskOf("r", "T1"), 2);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->workspace.worktree_path, root_ + "/r/T1/attempt-2");
    EXPECT_EQ(Git(root_ + "/r/T1/attempt-2", {"rev-parse", "--abbrev-ref", "HEAD"}), "vantry/r/T1/attempt-2");
    prepared->cleanup();
    Git(repo_, {"branch", "-D", previous.branch_name});
  }
}

// A root outside the repository says nothing about the repository once the
// worktree is gone; neither a directory outside any repository nor another
// repository that lacks the attempt's base commit will do.
TEST_F(AttemptWorkspaceTest, ACleanedWorktreeUnderAnOutsideRootGivesNoPreparer) {
  const std::string outside = tmp_ / "trees";
  store::TaskAttempt previous = FirstAttempt(outside);

  // While the previous worktree exists the root outside works as well.
  auto prepared = NewAttemptReuseWorkspacePreparer(TaskOf("r", "T1"), previous)(TaskOf("r", "T1"), 2);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->workspace.worktree_path, outside + "/r/T1/attempt-2");
  prepared->cleanup();

  Git(repo_, {"worktree", "remove", previous.worktree_path});
  EXPECT_FALSE(NewAttemptReuseWorkspacePreparer(TaskOf("r", "T1"), previous));

  // The root now lies in an unrelated repository.
  Git(outside, {"init", "-q"});
  CommitFile(outside, "OTHER", "other\n", "other");
  EXPECT_FALSE(NewAttemptReuseWorkspacePreparer(TaskOf("r", "T1"), previous));
}

// (Below the repository a directory without its .git file is still inside
// the main worktree, so the root here lies outside.)
TEST_F(AttemptWorkspaceTest, APreviousDirectoryThatIsNoLongerAWorktreeFailsTheNextAttempt) {
  const std::string outside = tmp_ / "trees";
  store::TaskAttempt previous = FirstAttempt(outside);
  std::filesystem::remove(previous.worktree_path + "/.git");
  auto prepared = NewAttemptReuseWorkspacePreparer(TaskOf("r", "T1"), previous)(TaskOf("r", "T1"), 2);
  ASSERT_FALSE(prepared);
  testing::ExpectInvalidInput(prepared.error(), "repo-path must point to a Git worktree");
  EXPECT_FALSE(Exists(outside + "/r/T1/attempt-2"));
}

// --- removal ---------------------------------------------------------------------

TEST_F(AttemptWorkspaceTest, NothingToRemoveRunsNoGit) {
  store::TaskAttempt previous = FirstAttempt(root_);
  ScopedEnv no_git("PATH", tmp_ / "no-such-dir");
  for (auto removal : {Removal::Normal, Removal::Force}) {
    EXPECT_TRUE(CleanupAttemptWorktree(AttemptAt("r", "T1", 1, " "), removal));
    EXPECT_TRUE(CleanupAttemptWorktree(AttemptAt("r", "T1", 2, root_ + "/r/T1/attempt-2"), removal));
  }
  // The same call on an existing worktree needs git, and cannot find it.
  EXPECT_FALSE(CleanupAttemptWorktree(previous, Removal::Normal));
}

TEST_F(AttemptWorkspaceTest, RemovalGoesThroughGitAndKeepsTheBranch) {
  store::TaskAttempt previous = FirstAttempt(root_);
  ASSERT_TRUE(CleanupAttemptWorktree(previous, Removal::Normal));
  EXPECT_FALSE(Exists(previous.worktree_path));
  EXPECT_TRUE(BranchExists(repo_, previous.branch_name));
  EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find("attempt-1"), std::string::npos);
}

// Without force a worktree with changes stays and its first change is named;
// forced, its whole content is first kept in a commit on top of its HEAD
// under refs/vantry/saved/, made through a temporary index, so neither the
// branch nor the worktree's own index moves before the removal.
TEST_F(AttemptWorkspaceTest, AWorktreeWithChangesIsSavedBeforeAForcedRemoval) {
  store::TaskAttempt previous = FirstAttempt(root_);
  const std::string& wt = previous.worktree_path;
  WriteFile(wt + "/committed.txt", "on the branch\n");
  Git(wt, {"add", "committed.txt"});
  Git(wt, {"commit", "-q", "-m", "worker's commit"});
  const std::string tip = Git(wt, {"rev-parse", "HEAD"});
  WriteFile(wt + "/new.txt", "not committed\n");
  WriteFile(wt + "/README", "changed\n");
  WriteFile(wt + "/staged.txt", "staged\n");
  Git(wt, {"add", "staged.txt"});
  WriteFile(wt + "/.gitignore", "build/\n");
  WriteFile(wt + "/build/out.o", "ignored\n");

  auto skipped = CleanupAttemptWorktree(previous, Removal::Normal);
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_FALSE(skipped->removed);
  EXPECT_EQ(skipped->first_change, "README");
  EXPECT_EQ(ReadWholeFile(wt + "/new.txt"), "not committed\n");

  auto forced = CleanupAttemptWorktree(previous, Removal::Force);
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_TRUE(forced->removed);
  const std::string ref = "refs/vantry/saved/r/T1/attempt-1";
  EXPECT_EQ(forced->saved_ref, ref);
  EXPECT_FALSE(Exists(wt));
  EXPECT_EQ(Git(repo_, {"rev-parse", previous.branch_name}), tip);
  EXPECT_EQ(Git(repo_, {"rev-parse", ref + "^"}), tip);
  EXPECT_EQ(Git(repo_, {"show", ref + ":new.txt"}), "not committed");
  EXPECT_EQ(Git(repo_, {"show", ref + ":README"}), "changed");
  EXPECT_EQ(Git(repo_, {"show", ref + ":staged.txt"}), "staged");
  EXPECT_EQ(Git(repo_, {"show", ref + ":committed.txt"}), "on the branch");
  EXPECT_EQ(Git(repo_, {"ls-tree", "--name-only", ref}), ".gitignore\nREADME\ncommitted.txt\nnew.txt\nstaged.txt");
  EXPECT_TRUE(BranchExists(repo_, previous.branch_name));
  EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find("attempt-1"), std::string::npos);
  // The task and run directories went with the worktree; the root stays.
  EXPECT_FALSE(Exists(root_ + "/r"));
  EXPECT_TRUE(Exists(root_));
}

// A clean worktree needs no saving, and a forced removal names no ref.
TEST_F(AttemptWorkspaceTest, AForcedRemovalOfACleanWorktreeSavesNothing) {
  store::TaskAttempt previous = FirstAttempt(root_);
  WriteFile(previous.worktree_path + "/scratch.tmp", "ignored\n");
  WriteFile(repo_ + "/.git/info/exclude", "*.tmp\n");
  auto forced = CleanupAttemptWorktree(previous, Removal::Force);
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_EQ(forced->saved_ref, "");
  EXPECT_FALSE(Exists(previous.worktree_path));
  EXPECT_EQ(Git(repo_, {"for-each-ref", "refs/vantry/"}), "");
}

// When the work cannot be saved, nothing is removed.
TEST_F(AttemptWorkspaceTest, WorkThatCannotBeSavedKeepsTheWorktree) {
  store::TaskAttempt previous = FirstAttempt(root_);
  WriteFile(previous.worktree_path + "/new.txt", "not committed\n");
  // A ref below the saved ref's name makes that name impossible.
  Git(repo_, {"update-ref", "refs/vantry/saved/r/T1/attempt-1/x", head_});
  auto forced = CleanupAttemptWorktree(previous, Removal::Force);
  ASSERT_FALSE(forced);
  EXPECT_TRUE(forced.error().message.starts_with("save the work in " + previous.worktree_path +
                                                 " of r/T1 attempt 1 before removing it (nothing was removed): "))
      << forced.error().message;
  EXPECT_EQ(ReadWholeFile(previous.worktree_path + "/new.txt"), "not committed\n");
}

// A cleanup killed while git removed the worktree leaves part of it: git
// deletes the directory before its own entry, the .git file at any point
// among the others, and a land's prune drops the entry of a worktree whose
// .git file went. Git refuses to remove any of these. The next plain
// cleanup finishes the removal, git's entry included, unless a file of the
// worker's is still in it.
TEST_F(AttemptWorkspaceTest, APlainCleanupFinishesAHalfDoneRemoval) {
  enum class Left { EntryGone, GitFileGone, GitFileGoneAndPruned };
  struct Case {
    std::string name;
    Left left;
    bool checkout_file_gone, workers_file;
  } cases[] = {
      {"the entry went, the .git file stayed", Left::EntryGone, false, false},
      {"the .git file went first, git still lists it", Left::GitFileGone, false, false},
      {"the .git file and a checked-out file went", Left::GitFileGone, true, false},
      {"the .git file went, then a prune dropped the entry", Left::GitFileGoneAndPruned, false, false},
      {"the entry went, a worker's file is left", Left::EntryGone, false, true},
      {"the .git file went, a worker's file is left", Left::GitFileGone, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::TaskAttempt previous = FirstAttempt(root_);
    const std::string& path = previous.worktree_path;
    const std::string entry = Git(path, {"rev-parse", "--absolute-git-dir"});
    if (c.workers_file) WriteFile(path + "/notes.txt", "mine\n");
    if (c.checkout_file_gone) std::filesystem::remove(path + "/README");
    if (c.left == Left::EntryGone) std::filesystem::remove_all(entry);
    if (c.left != Left::EntryGone) std::filesystem::remove(path + "/.git");
    if (c.left == Left::GitFileGoneAndPruned) Git(repo_, {"worktree", "prune"});
    ASSERT_FALSE(RunGit(repo_, {"worktree", "remove", path}));

    auto cleaned = CleanupAttemptWorktree(previous, Removal::Normal);
    ASSERT_TRUE(cleaned) << cleaned.error().message;
    if (c.workers_file) {
      EXPECT_FALSE(cleaned->removed);
      EXPECT_EQ(cleaned->first_change, "notes.txt");
      EXPECT_EQ(ReadWholeFile(path + "/notes.txt"), "mine\n");
      std::filesystem::remove_all(path);
      Git(repo_, {"worktree", "prune"});
    } else {
      EXPECT_TRUE(cleaned->removed);
      EXPECT_FALSE(Exists(path));
      EXPECT_FALSE(Exists(entry));
    }
    EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find("attempt-1"), std::string::npos);
    Git(repo_, {"branch", "-D", previous.branch_name});
  }
}

// A directory git does not know that holds a repository of its own, or
// whose .git file names somebody else's, is nobody's leftover: a plain
// cleanup does not take it for one.
TEST_F(AttemptWorkspaceTest, ADirectoryThatIsSomebodysRepositoryIsNoLeftover) {
  for (const std::string git : {"a repository of its own", "a .git file of another repository"}) {
    SCOPED_TRACE(git);
    store::TaskAttempt previous = FirstAttempt(root_);
    const std::string& path = previous.worktree_path;
    Git(repo_, {"worktree", "remove", path});
    std::filesystem::create_directories(path);
    WriteFile(path + "/README", "hello\n");
    if (git == "a repository of its own") {
      Git(path, {"init", "-q"});
    } else {
      WriteFile(path + "/.git", "gitdir: " + (tmp_ / "other/.git/worktrees/attempt-1") + "\n");
    }
    auto cleaned = CleanupAttemptWorktree(previous, Removal::Normal);
    EXPECT_TRUE(!cleaned || !cleaned->removed);
    EXPECT_EQ(ReadWholeFile(path + "/README"), "hello\n");
    std::filesystem::remove_all(path);
    Git(repo_, {"branch", "-D", previous.branch_name});
  }
}

// A dispatch or land killed while git wrote the entry of a worktree it was
// adding below the root leaves one that git cannot read, and then every
// worktree command of the repository fails. Cleanup clears such entries
// first, under the repository lock; one being added outside the root is
// somebody else's and stays.
TEST_F(AttemptWorkspaceTest, AHalfAddedEntryBelowTheRootDoesNotStopACleanup) {
  const std::string outside = tmp_ / "elsewhere";
  Git(repo_, {"worktree", "add", "-q", "--detach", outside});
  Git(repo_, {"worktree", "lock", "--reason", "initializing", outside});
  for (const std::string& half : {root_ + "/r/.landing", root_ + "/r/T1/attempt-2"}) {
    SCOPED_TRACE(half);
    store::TaskAttempt previous = FirstAttempt(root_);
    Git(repo_, {"worktree", "add", "-q", "--detach", half});
    Git(repo_, {"worktree", "lock", "--reason", "initializing", half});
    WriteFile(Git(half, {"rev-parse", "--absolute-git-dir"}) + "/commondir", "");
    ASSERT_FALSE(RunGit(repo_, {"worktree", "list"}));

    for (auto removal : {Removal::Normal, Removal::Force}) {
      auto cleaned = CleanupAttemptWorktree(previous, removal);
      ASSERT_TRUE(cleaned) << cleaned.error().message;
      EXPECT_TRUE(cleaned->removed);
    }
    EXPECT_FALSE(Exists(previous.worktree_path));
    EXPECT_FALSE(Exists(half));
    const std::string list = Git(repo_, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(list.find(root_), std::string::npos) << list;
    EXPECT_NE(list.find(outside + "\nHEAD " + head_ + "\ndetached\nlocked initializing"), std::string::npos) << list;
    Git(repo_, {"branch", "-D", previous.branch_name});
  }
}

// Forced removal deletes the directory when git cannot, and never what a
// symbolic link inside it points to, whichever way the directory goes.
TEST_F(AttemptWorkspaceTest, ForcedRemovalNeverFollowsSymbolicLinksOutOfTheWorktree) {
  const std::string outside = tmp_ / "precious";
  WriteFile(outside + "/keep.txt", "keep\n");
  for (const std::string how : {"git", "deleted by us"}) {
    SCOPED_TRACE(how);
    store::TaskAttempt previous = FirstAttempt(root_);
    ASSERT_EQ(symlink(outside.c_str(), (previous.worktree_path + "/dir-link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (previous.worktree_path + "/file-link").c_str()), 0);
    if (how == "deleted by us") {
      // Git no longer knows the directory as a worktree, and the links are
      // none of the attempt's files: only force deletes it.
      std::filesystem::remove(previous.worktree_path + "/.git");
      auto normal = CleanupAttemptWorktree(previous, Removal::Normal);
      ASSERT_TRUE(normal) << normal.error().message;
      EXPECT_FALSE(normal->removed);
      EXPECT_TRUE(Exists(previous.worktree_path));
    }
    ASSERT_TRUE(CleanupAttemptWorktree(previous, Removal::Force));
    EXPECT_FALSE(Exists(previous.worktree_path));
    EXPECT_EQ(ReadWholeFile(outside + "/keep.txt"), "keep\n");
    Git(repo_, {"worktree", "prune"});
    Git(repo_, {"branch", "-D", previous.branch_name});
  }

  // A recorded path that is itself a link, even to the repository: the link
  // goes, the repository stays.
  const std::string link = root_ + "/r/T1/attempt-1";
  for (const std::string& target : {outside, repo_}) {
    SCOPED_TRACE(target);
    std::filesystem::create_directories(root_ + "/r/T1");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(CleanupAttemptWorktree(AttemptAt("r", "T1", 1, link), Removal::Force));
    EXPECT_FALSE(Exists(link));
    EXPECT_EQ(ReadWholeFile(outside + "/keep.txt"), "keep\n");
    EXPECT_EQ(ReadWholeFile(repo_ + "/README"), "hello\n");
  }
}

}  // namespace
}  // namespace workspace
