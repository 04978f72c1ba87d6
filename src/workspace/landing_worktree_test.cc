#include "workspace/landing_worktree.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::CommitFile;
using testing::Exists;
using testing::Git;
using testing::WriteFile;

class LandingWorktreeTest : public testing::RepoTest {
 protected:
  // Attempt 1 of r/T1, finished with one commit on its branch.
  void SetUp() override {
    RepoTest::SetUp();
    attempt_.run_id = "r";
    attempt_.task_id = "T1";
    attempt_.attempt_no = 1;
    attempt_.worktree_path = root_ + "/r/T1/attempt-1";
    attempt_.branch_name = "vantry/r/T1/attempt-1";
    attempt_.base_commit = head_;
    std::filesystem::create_directories(root_ + "/r/T1");
    Git(repo_, {"worktree", "add", "-q", "-b", attempt_.branch_name, attempt_.worktree_path, head_});
    result_ = CommitFile(attempt_.worktree_path, "work.txt", "work\n", "work");
  }
  const std::string root_ = repo_ + "/.vantry/worktrees";
  const std::string branch_ = "vantry/r/landed";
  store::TaskAttempt attempt_;
  std::string result_;
};

// Merges `commit` on a candidate and moves the landing branch there.
Result<MergeOutcome> Land(LandingWorktree& landing, const std::string& commit) {
  TRY(StartCandidate(landing));
  TRY_ASSIGN(auto merged, MergeIntoCandidate(landing, commit, {"Land r/T1"}));
  if (merged.kind == MergeOutcome::Kind::Merged) TRY(AdvanceLandingBranch(landing, merged.commit));
  return merged;
}

// A land killed while git held one of its lock files leaves it behind: the
// landing branch's ref lock (git was creating the branch, or a merge was
// moving it) or one in the landing worktree's own git directory (its index,
// its HEAD). Every later land would fail on it. Under the repository lock no
// other land is running; once no git works in the repository and the lock
// is older than the git time limit, nothing can hold it, so the next land
// clears it and merges. A younger one may be a live git's that this machine
// does not see: the land stops, naming it. A lock of the rest of the
// repository is never a land's and stays.
TEST_F(LandingWorktreeTest, LockFilesAKilledLandLeftDoNotStopTheNextLand) {
  const std::string landing_git_dir = repo_ + "/.git/worktrees/-landing";  // git's id for ".landing"
  const std::string branch_lock = repo_ + "/.git/refs/heads/" + branch_ + ".lock";
  testing::ScopedEnv limit("VANTRY_GIT_TIMEOUT", "600");
  struct Case {
    std::string name;
    bool opened_before;  // whether an earlier land got as far as the worktree
    std::string lock;
    std::chrono::seconds age = std::chrono::hours(1);
  } cases[] = {
      {"nothing left", false, ""},
      {"killed while git created the landing branch", false, branch_lock},
      {"killed while a merge moved the landing branch", true, branch_lock},
      {"killed while git wrote the landing worktree's index", true, landing_git_dir + "/index.lock"},
      {"killed while git moved the landing worktree's HEAD", true, landing_git_dir + "/HEAD.lock"},
      {"killed a moment ago while git wrote the index", true, landing_git_dir + "/index.lock", std::chrono::seconds(3)},
  };
  const std::string others_locks[] = {repo_ + "/.git/packed-refs.lock", repo_ + "/.git/index.lock"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.opened_before) {
      ASSERT_TRUE(OpenLandingWorktree(attempt_, branch_, nullptr));
    }
    if (!c.lock.empty()) {
      if (c.lock != branch_lock) {
        ASSERT_TRUE(Exists(std::filesystem::path(c.lock).parent_path()));
      }
      testing::LeaveLock(c.lock, c.age);
    }
    for (const auto& lock : others_locks) testing::LeaveLock(lock);

    auto landing = OpenLandingWorktree(attempt_, branch_, nullptr);
    const bool young = c.age < std::chrono::seconds(600);
    if (young) {
      ASSERT_FALSE(landing);
      // "written 3 s ago", or a little more on a busy machine.
      const std::string shown = landing.error().Shown();
      EXPECT_TRUE(shown.starts_with("invalid state: git lock " + c.lock + " is held or recent (written ")) << shown;
      EXPECT_TRUE(shown.ends_with(" s ago, within the git time limit of 600 s); if no git is running in " + repo_ +
                                  ", remove it"))
          << shown;
      EXPECT_TRUE(Exists(c.lock));
      std::filesystem::remove(c.lock);
      landing = OpenLandingWorktree(attempt_, branch_, nullptr);
    }
    ASSERT_TRUE(landing) << landing.error().message;
    EXPECT_EQ(landing->path, root_ + "/r/.landing");
    auto merged = Land(*landing, result_);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(merged->kind, MergeOutcome::Kind::Merged);
    EXPECT_EQ(Git(repo_, {"rev-parse", branch_ + "^2"}), result_);
    EXPECT_FALSE(Exists(c.lock));
    for (const auto& lock : others_locks) {
      EXPECT_TRUE(Exists(lock)) << lock;
      std::filesystem::remove(lock);
    }

    landing->land_lock.reset();
    Git(repo_, {"worktree", "remove", "--force", landing->path});
    Git(repo_, {"branch", "-D", branch_});
  }
}

// A land killed inside git's add of the landing worktree, after git made the
// directory and before it registered it, leaves the directory empty; one
// killed while it cleared the entry of such an add leaves a checkout whose
// .git file points at an entry git no longer has. Either is the landing
// worktree git lost, made anew by the next land. A directory there that is
// no worktree of this repository is somebody's, and the land refuses it.
TEST_F(LandingWorktreeTest, ALandingWorktreeGitLostIsMadeAnew) {
  const std::string path = root_ + "/r/.landing";
  struct Case {
    std::string name;
    std::string refused;  // empty: the land goes on
  } cases[] = {
      {"killed after git made the directory", ""},
      {"killed after the entry went", ""},
      {"somebody's directory", "invalid state: landing worktree path " + path +
                                   " is in the way: git does not know it as a worktree; remove it and land again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "killed after git made the directory") std::filesystem::create_directories(path);
    if (c.name == "killed after the entry went") {
      ASSERT_TRUE(OpenLandingWorktree(attempt_, branch_, nullptr));
      std::filesystem::remove_all(Git(path, {"rev-parse", "--absolute-git-dir"}));
      ASSERT_EQ(Git(repo_, {"worktree", "list"}).find(path), std::string::npos);
    }
    if (c.name == "somebody's directory") WriteFile(path + "/notes.txt", "mine\n");

    auto landing = OpenLandingWorktree(attempt_, branch_, nullptr);
    if (!c.refused.empty()) {
      ASSERT_FALSE(landing);
      EXPECT_EQ(landing.error().Shown(), c.refused);
      EXPECT_EQ(testing::ReadWholeFile(path + "/notes.txt"), "mine\n");
      continue;
    }
    ASSERT_TRUE(landing) << landing.error().message;
    auto merged = Land(*landing, result_);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(Git(path, {"rev-parse", "HEAD^2"}), result_);
    landing->land_lock.reset();
    Git(repo_, {"worktree", "remove", "--force", path});
    Git(repo_, {"branch", "-D", branch_});
  }
}

// cleanup --landed deletes the branch of a landed attempt once its worktree
// is gone. A cleanup killed inside git's removal, after the directory went,
// leaves that worktree registered with the branch checked out; it no longer
// keeps the branch. A worktree that is still there does.
TEST_F(LandingWorktreeTest, ALandedBranchIsNotKeptByItsWorktreesLeftoverRegistration) {
  auto landing = OpenLandingWorktree(attempt_, branch_, nullptr);
  ASSERT_TRUE(landing) << landing.error().message;
  ASSERT_TRUE(Land(*landing, result_));
  landing->land_lock.reset();

  auto judged = JudgeAttemptBranch(attempt_, branch_);
  ASSERT_TRUE(judged) << judged.error().message;
  ASSERT_EQ(judged->fate, BranchFate::Landed);
  auto kept = DeleteAttemptBranch(attempt_, *judged);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Shown(), "invalid state: branch " + attempt_.branch_name + " is checked out in " +
                                      attempt_.worktree_path + "; it is left as it is");

  std::filesystem::remove_all(attempt_.worktree_path);
  ASSERT_NE(Git(repo_, {"worktree", "list"}).find(attempt_.worktree_path), std::string::npos);
  auto deleted = DeleteAttemptBranch(attempt_, *judged);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_FALSE(testing::BranchExists(repo_, attempt_.branch_name));
  EXPECT_EQ(Git(repo_, {"worktree", "list"}).find(attempt_.worktree_path), std::string::npos);
}

}  // namespace
}  // namespace workspace
