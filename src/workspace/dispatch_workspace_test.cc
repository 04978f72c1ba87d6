#include "workspace/dispatch_workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::Exists;
using testing::ExpectInvalidInput;
using testing::Git;
using testing::InitRepoWithCommit;
using testing::ReadWholeFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Puts a logging wrapper named git first on the search path, so a test can
// see every git command provisioning runs.
class GitLog {
 public:
  GitLog() {
    std::string real;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    size_t pos = 0;
    while (real.empty() && pos <= path.size()) {
      size_t colon = path.find(':', pos);
      if (colon == std::string::npos) colon = path.size();
      std::string candidate = path.substr(pos, colon - pos) + "/git";
      if (access(candidate.c_str(), X_OK) == 0) real = candidate;
      pos = colon + 1;
    }
    WriteFile(bin_ / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\nexec '" + real + "' \"$@\"\n");
    chmod((bin_ / "git").c_str(), 0755);
    WriteFile(log_, "");
    path_.emplace("PATH", bin_.path() + ":" + path);
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    std::string text = ReadWholeFile(log_).value_or("");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }
  void Clear() { WriteFile(log_, ""); }

 private:
  TempDir bin_;
  std::string log_ = bin_ / "log";
  std::optional<ScopedEnv> path_;
};

store::Task CodeTask() {
  store::Task task;
  task.run_id = "Run #1";
  task.task_id = "T.1";
  task.title = "Change the parser";
  task.default_to = "reviewer";
  task.acceptance_json = R"({"writes_code":true})";
  return task;
}

store::Task PlainTask() {
  store::Task task = CodeTask();
  task.acceptance_json = R"({"notes":"summarise the thread"})";
  return task;
}

bool BranchExists(const std::string& repo, const std::string& branch) {
  return !Git(repo, {"branch", "--list", branch}).empty();
}

class DispatchWorkspaceTest : public testing::RepoTest {};

TEST(WorktreeDecision, ExplicitOptionsOrCodeWork) {
  struct Case {
    DispatchOptions options;
    bool code_task;
    bool use, strict;
  } cases[] = {
      {{}, false, false, false},
      {{.base_ref = "main", .repo_path = "/r"}, false, false, false},
      {{.workspace_root = "  "}, false, false, false},
      {{.workspace_root = "trees"}, false, true, false},
      {{.workspace_root = "trees"}, true, true, false},  // explicit root: not made strict
      {{.strict_worktree = true}, false, true, true},
      {{}, true, true, true},
      {{.base_ref = "main"}, true, true, true},
  };
  for (const auto& c : cases) {
    store::Task task = c.code_task ? CodeTask() : PlainTask();
    WorktreeDecision d = ResolveDispatchWorktreeOptions(task, c.options);
    EXPECT_EQ(d.use_worktree, c.use) << c.options.workspace_root << " " << c.code_task;
    EXPECT_EQ(d.options.strict_worktree, c.strict) << c.options.workspace_root << " " << c.code_task;
    EXPECT_EQ(d.options.base_ref, c.options.base_ref);
    EXPECT_EQ(DispatchUsesWorktree(c.options), !IsBlank(c.options.workspace_root) || c.options.strict_worktree);
  }
}

TEST_F(DispatchWorkspaceTest, NonCodeTaskRunsNoGitAndRecordsNothing) {
  GitLog log;
  auto prepare = NewDispatchWorkspacePreparer({.base_ref = "main", .repo_path = tmp_ / "not-a-repo"});
  auto prepared = prepare(PlainTask(), 1);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  const store::DispatchWorkspace& ws = prepared->workspace;
  EXPECT_EQ(ws.base_ref + ws.base_commit + ws.branch_name + ws.worktree_path + ws.workspace_status, "");
  ASSERT_TRUE(prepared->cleanup);
  prepared->cleanup();
  EXPECT_TRUE(log.Commands().empty());
}

TEST_F(DispatchWorkspaceTest, CodeTaskGetsAStrictWorktreeInFiveGitCommandsAndCleanupUndoesIt) {
  GitLog log;
  auto prepare = NewDispatchWorkspacePreparer({.repo_path = repo_});
  auto prepared = prepare(CodeTask(), 1);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;

  const std::string path = repo_ + "/.vantry/worktrees/Run-1/T-1/attempt-1";
  const std::string branch = "vantry/Run-1/T-1/attempt-1";
  const store::DispatchWorkspace& ws = prepared->workspace;
  EXPECT_EQ(ws.base_ref, "HEAD");
  EXPECT_EQ(ws.base_commit, head_);
  EXPECT_EQ(ws.branch_name, branch);
  EXPECT_EQ(ws.worktree_path, path);
  EXPECT_EQ(ws.workspace_status, "created");

  EXPECT_EQ(log.Commands(), (std::vector<std::string>{
                                "-C " + repo_ + " rev-parse --show-toplevel",
                                "-C " + repo_ + " rev-parse --path-format=absolute --git-common-dir",
                                "-C " + repo_ + " status --porcelain",
                                "-C " + repo_ + " rev-parse --verify HEAD^{commit}",
                                "-C " + repo_ + " worktree add -b " + branch + " " + path + " " + head_,
                            }));
  EXPECT_EQ(Git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
  EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), head_);
  EXPECT_EQ(ReadWholeFile(path + "/README"), "hello\n");
  EXPECT_TRUE(ReadWholeFile(repo_ + "/.git/info/exclude")->ends_with("\n.vantry/worktrees/\n"));
  // The new worktree does not make the repository dirty for the next dispatch.
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");

  log.Clear();
  prepared->cleanup();
  EXPECT_EQ(log.Commands(), (std::vector<std::string>{
                                "-C " + repo_ + " worktree remove --force " + path,
                                "-C " + repo_ + " branch -D " + branch,
                            }));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(BranchExists(repo_, branch));
  EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find("attempt-1"), std::string::npos);
}

TEST_F(DispatchWorkspaceTest, CleanupRemovesWhatIsLeftEvenWhenTheWorkerAlreadyChangedIt) {
  auto prepared = NewDispatchWorkspacePreparer({.repo_path = repo_})(CodeTask(), 1);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  const std::string path = prepared->workspace.worktree_path;
  WriteFile(path + "/README", "modified\n");
  WriteFile(path + "/untracked/file", "x");
  Git(path, {"commit", "-q", "-am", "work on the branch"});
  WriteFile(path + "/README", "dirty again\n");
  prepared->cleanup();
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(BranchExists(repo_, prepared->workspace.branch_name));

  // When git no longer knows the worktree the directory still goes.
  auto second = NewDispatchWorkspacePreparer({.repo_path = repo_})(CodeTask(), 2);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  Git(repo_, {"worktree", "remove", "--force", second->workspace.worktree_path});
  std::filesystem::create_directories(second->workspace.worktree_path + "/leftover");
  second->cleanup();
  EXPECT_FALSE(Exists(second->workspace.worktree_path));
  EXPECT_FALSE(BranchExists(repo_, second->workspace.branch_name));
}

TEST_F(DispatchWorkspaceTest, LinkedWorktreeProvisionsBelowTheMainRepository) {
  Git(repo_, {"worktree", "add", "-q", "-b", "side", tmp_ / "linked"});
  auto prepared = NewDispatchWorkspacePreparer({.repo_path = tmp_ / "linked"})(CodeTask(), 3);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->workspace.worktree_path, repo_ + "/.vantry/worktrees/Run-1/T-1/attempt-3");
  EXPECT_TRUE(Exists(prepared->workspace.worktree_path + "/README"));
  prepared->cleanup();
}

TEST_F(DispatchWorkspaceTest, DirtyRepositoryRefusesOnlyTheStrictDispatchWithoutBaseRef) {
  WriteFile(repo_ + "/README", "uncommitted\n");
  Git(repo_, {"branch", "feature"});

  auto refused = NewDispatchWorkspacePreparer({.repo_path = repo_})(CodeTask(), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::InvalidState));
  EXPECT_EQ(refused.error().message,
            "invalid state: repository has uncommitted changes; specify --base-ref or clean the repo");
  EXPECT_FALSE(Exists(repo_ + "/.vantry/worktrees/Run-1/T-1/attempt-1"));

  auto with_ref = NewDispatchWorkspacePreparer({.base_ref = " feature ", .repo_path = repo_})(CodeTask(), 1);
  ASSERT_TRUE(with_ref.has_value()) << with_ref.error().message;
  EXPECT_EQ(with_ref->workspace.base_ref, "feature");
  EXPECT_EQ(with_ref->workspace.base_commit, head_);
  with_ref->cleanup();

  auto explicit_root =
      NewDispatchWorkspacePreparer({.repo_path = repo_, .workspace_root = tmp_ / "trees"})(CodeTask(), 1);
  ASSERT_TRUE(explicit_root.has_value()) << explicit_root.error().message;
  EXPECT_EQ(explicit_root->workspace.worktree_path, tmp_ / "trees/Run-1/T-1/attempt-1");
  EXPECT_EQ(explicit_root->workspace.base_ref, "HEAD");
  explicit_root->cleanup();
}

TEST_F(DispatchWorkspaceTest, FailuresLeaveNoWorktreeOrBranch) {
  const std::string path = repo_ + "/.vantry/worktrees/Run-1/T-1/attempt-1";
  const std::string branch = "vantry/Run-1/T-1/attempt-1";
  auto prepare = NewDispatchWorkspacePreparer({.repo_path = repo_});

  // The directory of the attempt already exists.
  std::filesystem::create_directories(path);
  auto exists = prepare(CodeTask(), 1);
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().Is(ErrorKind::InvalidState));
  EXPECT_EQ(exists.error().message, "invalid state: worktree path already exists: " + path);
  EXPECT_FALSE(BranchExists(repo_, branch));
  std::filesystem::remove(path);

  // The branch already exists: git refuses, and the branch is left alone.
  Git(repo_, {"branch", branch});
  auto taken = prepare(CodeTask(), 1);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().message.starts_with("git worktree add -b " + branch + " " + path + " " + head_ + ": "))
      << taken.error().message;
  EXPECT_TRUE(taken.error().shown.empty());
  EXPECT_EQ(taken.error().kind, ErrorKind::Internal);
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(BranchExists(repo_, branch));

  // The parent of the attempt directory cannot be created.
  WriteFile(tmp_ / "file-root", "");
  auto blocked =
      NewDispatchWorkspacePreparer({.repo_path = repo_, .workspace_root = tmp_ / "file-root"})(CodeTask(), 1);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message.starts_with("create worktree parent dir: ")) << blocked.error().message;
}

TEST_F(DispatchWorkspaceTest, RepositoryProblemsAreCommandErrors) {
  std::filesystem::create_directories(tmp_ / "plain");
  auto outside = NewDispatchWorkspacePreparer({.repo_path = tmp_ / "plain"})(CodeTask(), 1);
  ASSERT_FALSE(outside.has_value());
  ExpectInvalidInput(outside.error(), "repo-path must point to a Git worktree");

  TempDir empty;
  Git(empty.path(), {"init", "-q"});
  auto no_commit = NewDispatchWorkspacePreparer({.repo_path = empty.path()})(CodeTask(), 1);
  ASSERT_FALSE(no_commit.has_value());
  ExpectInvalidInput(no_commit.error(), "failed to resolve HEAD commit");

  GitLog log;
  auto dash = NewDispatchWorkspacePreparer({.base_ref = "--orphan", .repo_path = repo_})(CodeTask(), 1);
  ASSERT_FALSE(dash.has_value());
  ExpectInvalidInput(dash.error(), "base-ref must resolve to a commit");
  for (const auto& command : log.Commands()) EXPECT_EQ(command.find("--orphan"), std::string::npos) << command;
}

TEST_F(DispatchWorkspaceTest, LaterAttemptsGetTheirOwnDirectoryAndOneExcludeLine) {
  auto prepare = NewDispatchWorkspacePreparer({.repo_path = repo_});
  auto first = prepare(CodeTask(), 1);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto second = prepare(CodeTask(), 2);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->workspace.worktree_path, repo_ + "/.vantry/worktrees/Run-1/T-1/attempt-2");
  EXPECT_EQ(second->workspace.branch_name, "vantry/Run-1/T-1/attempt-2");
  std::string exclude = ReadWholeFile(repo_ + "/.git/info/exclude").value_or("");
  EXPECT_EQ(exclude.find(".vantry/worktrees/"), exclude.rfind(".vantry/worktrees/"));
  // Undoing the second attempt leaves the first intact.
  second->cleanup();
  EXPECT_TRUE(Exists(first->workspace.worktree_path + "/README"));
  EXPECT_TRUE(BranchExists(repo_, first->workspace.branch_name));
  first->cleanup();
}

}  // namespace
}  // namespace workspace
