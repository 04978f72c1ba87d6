#include "workspace/attempt_result.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::CommitFile;
using testing::Git;

// Attempts of one run in one repository, read together: the answer is each
// attempt's own, whatever the others are, and equals the one-by-one read.
class AttemptResultsTest : public testing::RepoTest {
 protected:
  store::AttemptBranch Attempt(const std::string& task, const std::string& base) {
    store::AttemptBranch a;
    a.branch_name = "vantry/r/" + task + "/attempt-1";
    a.worktree_path = repo_ + "/.vantry/worktrees/r/" + task + "/attempt-1";
    a.base_commit = base;
    std::filesystem::create_directories(repo_ + "/.vantry/worktrees/r/" + task);
    Git(repo_, {"worktree", "add", "-q", "-b", a.branch_name, a.worktree_path, base});
    return a;
  }
};

TEST_F(AttemptResultsTest, EachAttemptGetsItsOwnResultInOneReadPerBase) {
  auto committed = Attempt("committed", head_);
  const std::string result = CommitFile(committed.worktree_path, "a.txt", "a\n", "a");
  auto nothing = Attempt("nothing", head_);
  auto gone = Attempt("gone", head_);
  Git(repo_, {"worktree", "remove", "--force", gone.worktree_path});
  Git(repo_, {"branch", "-D", gone.branch_name});
  std::filesystem::create_directories(gone.worktree_path);  // the directory is there, the branch is not
  // A later base that already holds the first result: only its own commit counts.
  auto later = Attempt("later", result);
  const std::string later_result = CommitFile(later.worktree_path, "b.txt", "b\n", "b");
  auto reset = Attempt("reset", result);
  Git(reset.worktree_path, {"reset", "-q", "--hard", head_});  // moved back behind its base
  store::AttemptBranch no_branch;

  const std::vector<store::AttemptBranch> all{committed, nothing, gone, later, reset, no_branch, committed};
  auto results = AttemptResultCommits(all);
  ASSERT_TRUE(results) << results.error().message;
  EXPECT_EQ(*results, (std::vector<std::string>{result, "", "", later_result, "", "", result}));
  for (size_t i = 0; i < all.size(); ++i) {
    auto one = AttemptResultCommit(all[i]);
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(*one, (*results)[i]) << i;
  }
}

}  // namespace
}  // namespace workspace
