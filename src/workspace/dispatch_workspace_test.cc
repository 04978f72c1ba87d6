#include "workspace/dispatch_workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::BranchExists;
using testing::CommitFile;
using testing::Exists;
using testing::ExpectInvalidInput;
using testing::Git;
using testing::InitRepoWithCommit;
using testing::ReadWholeFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Puts a logging wrapper named git first on the search path, so a test can
// see every git command provisioning runs. `before` is shell run ahead of
// each command, with the real git in $REAL_GIT and the arguments in $@.
class GitLog {
 public:
  explicit GitLog(const std::string& before = "") {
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
    WriteFile(bin_ / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\nREAL_GIT='" + real + "'\n" + before +
                                "\nexec \"$REAL_GIT\" \"$@\"\n");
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

// Each git command is a process of its own, which a dispatch pays for while
// the leader waits: provisioning takes at most five, undoing it two.
TEST_F(DispatchWorkspaceTest, CodeTaskGetsAStrictWorktreeAndCleanupUndoesIt) {
  GitLog log;
  auto prepare = NewDispatchWorkspacePreparer({.repo_path = repo_});
  auto prepared = prepare(CodeTask(), 1);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;

  const std::string path = repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-1";
  const std::string branch = "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1";
  const store::DispatchWorkspace& ws = prepared->workspace;
  EXPECT_EQ(ws.base_ref, "HEAD");
  EXPECT_EQ(ws.base_commit, head_);
  EXPECT_EQ(ws.branch_name, branch);
  EXPECT_EQ(ws.worktree_path, path);
  EXPECT_EQ(ws.workspace_status, "created");
  EXPECT_LE(log.Commands().size(), 5u) << ::testing::PrintToString(log.Commands());

  EXPECT_EQ(Git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
  EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), head_);
  EXPECT_EQ(ReadWholeFile(path + "/README"), "hello\n");
  EXPECT_TRUE(ReadWholeFile(repo_ + "/.git/info/exclude")->ends_with("\n.vantry/worktrees/\n"));
  // The new worktree does not make the repository dirty for the next dispatch.
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");

  log.Clear();
  prepared->cleanup();
  EXPECT_LE(log.Commands().size(), 2u) << ::testing::PrintToString(log.Commands());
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
  EXPECT_EQ(prepared->workspace.worktree_path, repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-3");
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
            "invalid state: repository has uncommitted changes; specify --base-ref or clean the repo "
            "(first change: README)");
  EXPECT_FALSE(Exists(repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-1"));

  auto with_ref = NewDispatchWorkspacePreparer({.base_ref = " feature ", .repo_path = repo_})(CodeTask(), 1);
  ASSERT_TRUE(with_ref.has_value()) << with_ref.error().message;
  EXPECT_EQ(with_ref->workspace.base_ref, "feature");
  EXPECT_EQ(with_ref->workspace.base_commit, head_);
  with_ref->cleanup();

  auto explicit_root =
      NewDispatchWorkspacePreparer({.repo_path = repo_, .workspace_root = tmp_ / "trees"})(CodeTask(), 1);
  ASSERT_TRUE(explicit_root.has_value()) << explicit_root.error().message;
  EXPECT_EQ(explicit_root->workspace.worktree_path, tmp_ / "trees/Run-1--fe25c3/T-1--c86db4/attempt-1");
  EXPECT_EQ(explicit_root->workspace.base_ref, "HEAD");
  explicit_root->cleanup();
}

TEST_F(DispatchWorkspaceTest, FailuresLeaveNoWorktreeOrBranch) {
  const std::string path = repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-1";
  const std::string branch = "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1";
  auto prepare = NewDispatchWorkspacePreparer({.repo_path = repo_});

  // The directory of the attempt already exists.
  std::filesystem::create_directories(path);
  auto exists = prepare(CodeTask(), 1);
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().Is(ErrorKind::InvalidState));
  EXPECT_EQ(exists.error().message, "invalid state: worktree path already exists: " + path);
  EXPECT_FALSE(BranchExists(repo_, branch));
  std::filesystem::remove(path);

  // git fails after it made the branch, registered the worktree and checked
  // it out: a post-checkout hook that fails. All three are undone.
  WriteFile(repo_ + "/.git/hooks/post-checkout", "#!/bin/sh\necho hook refuses\nexit 3\n");
  chmod((repo_ + "/.git/hooks/post-checkout").c_str(), 0755);
  auto hooked = prepare(CodeTask(), 1);
  ASSERT_FALSE(hooked.has_value());
  EXPECT_TRUE(hooked.error().message.starts_with("git worktree add -b " + branch + " " + path + " " + head_ + ": "))
      << hooked.error().message;
  EXPECT_NE(hooked.error().message.find("hook refuses"), std::string::npos);
  EXPECT_TRUE(hooked.error().shown.empty());
  EXPECT_EQ(hooked.error().kind, ErrorKind::Internal);
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(BranchExists(repo_, branch));
  EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find("attempt-1"), std::string::npos);
  std::filesystem::remove(repo_ + "/.git/hooks/post-checkout");

  // The parent of the attempt directory cannot be created.
  WriteFile(tmp_ / "file-root", "");
  auto blocked =
      NewDispatchWorkspacePreparer({.repo_path = repo_, .workspace_root = tmp_ / "file-root"})(CodeTask(), 1);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message.starts_with("create worktree parent dir: ")) << blocked.error().message;

  // Nothing of all this is in the way of the attempt afterwards.
  auto fine = prepare(CodeTask(), 1);
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  fine->cleanup();
}

// A dispatch that was interrupted (Ctrl-C during the checkout, a killed
// process) can leave its branch without a worktree and without an attempt.
// Such a branch is cleared when deleting it loses nothing; one with work on
// it, or in use, is never touched and the dispatch says what to do.
TEST_F(DispatchWorkspaceTest, LeftoverAttemptBranches) {
  const std::string path = repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-1";
  const std::string branch = "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1";
  auto prepare = NewDispatchWorkspacePreparer({.repo_path = repo_});

  // At the base commit, or behind it: cleared, and the attempt proceeds.
  Git(repo_, {"branch", branch});
  const std::string second = CommitFile(repo_, "README", "second\n", "second");
  auto behind = prepare(CodeTask(), 1);
  ASSERT_TRUE(behind.has_value()) << behind.error().message;
  EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), second);
  behind->cleanup();

  // With a commit of its own: kept, and the error says how to clear it.
  Git(repo_, {"branch", branch});
  Git(repo_, {"worktree", "add", "-q", tmp_ / "elsewhere", branch});
  const std::string work = CommitFile(tmp_ / "elsewhere", "work.txt", "work\n", "work");

  // Still checked out somewhere: in use.
  auto in_use = prepare(CodeTask(), 1);
  ASSERT_FALSE(in_use.has_value());
  EXPECT_TRUE(in_use.error().Is(ErrorKind::InvalidState));
  EXPECT_EQ(in_use.error().message, "invalid state: attempt branch " + branch +
                                        " already exists and is checked out in " + tmp_ / "elsewhere" +
                                        "; remove that worktree and the branch before dispatching again");

  Git(repo_, {"worktree", "remove", tmp_ / "elsewhere"});
  auto carries = prepare(CodeTask(), 1);
  ASSERT_FALSE(carries.has_value());
  EXPECT_TRUE(carries.error().Is(ErrorKind::InvalidState));
  EXPECT_EQ(carries.error().message,
            "invalid state: attempt branch " + branch +
                " already exists and holds 1 commit(s) that are not in the "
                "base " +
                second +
                "; a dispatch that did not finish left it behind. Keep that work elsewhere if you "
                "need it, then delete the branch (git branch -D " +
                branch + ") and dispatch again");
  EXPECT_EQ(Git(repo_, {"rev-parse", branch}), work);
  EXPECT_FALSE(Exists(path));
}

// git marks a worktree as being added until its checkout is done; one still
// marked so at the attempt's path was left by a dispatch killed meanwhile.
// Any other worktree there is somebody's and stays.
TEST_F(DispatchWorkspaceTest, OnlyAWorktreeLeftHalfAddedIsCleared) {
  const std::string path = repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-1";
  const std::string branch = "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1";
  auto prepare = NewDispatchWorkspacePreparer({.repo_path = repo_});

  Git(repo_, {"worktree", "add", "-q", "-b", branch, path});
  Git(repo_, {"worktree", "lock", "--reason", "initializing", path});
  auto cleared = prepare(CodeTask(), 1);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find("locked"), std::string::npos);
  EXPECT_EQ(Git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
  cleared->cleanup();

  Git(repo_, {"worktree", "add", "-q", "-b", branch, path});
  Git(repo_, {"worktree", "lock", "--reason", "on a laptop", path});
  auto kept = prepare(CodeTask(), 1);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message, "invalid state: worktree path already exists: " + path);
  EXPECT_TRUE(Exists(path + "/README"));
  EXPECT_TRUE(BranchExists(repo_, branch));
}

// A dispatch killed after git added its worktree and before the attempt was
// recorded leaves a complete worktree, its branch, and maybe git's lock
// files (a git killed with it). The next dispatch of the same attempt, asking
// the database under the repository lock, clears what no recorded attempt
// owns; a recorded attempt's worktree, or one nobody can ask about, stays.
TEST_F(DispatchWorkspaceTest, WhatADispatchKilledBeforeRecordingLeftIsClearedForTheSameAttempt) {
  const std::string path = repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-1";
  const std::string branch = "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1";
  const std::string ref_lock = repo_ + "/.git/refs/heads/" + branch + ".lock";
  const std::string packed_lock = repo_ + "/.git/packed-refs.lock";
  // The database's answer: no attempt records the path or the branch, or
  // attempt 1 of the task does, with the path `holder_path` and the branch.
  auto probe = [&](bool recorded, std::string holder_path = "") -> AttemptHolderLookup {
    if (holder_path.empty()) holder_path = path;
    return [=](const std::string& asked_path, const std::string& asked_branch) {
      EXPECT_EQ(asked_path, path);
      EXPECT_EQ(asked_branch, branch);
      std::optional<store::TaskAttempt> holder;
      if (recorded) {
        holder.emplace();
        holder->run_id = "Run #1";
        holder->task_id = "T.1";
        holder->attempt_no = 1;
        holder->worktree_path = holder_path;
        holder->branch_name = branch;
      }
      return Result<std::optional<store::TaskAttempt>>(holder);
    };
  };
  // A registration: no directory yet, the branch not checked out or already
  // checked out; a broken one: its .git file half written; an unreadable
  // one: git's own entry half written.
  // Debris: a directory with only a .git file into the repository's worktree
  // entries, which git no longer lists; a stranger: any other directory.
  enum class Left {
    Nothing,
    Worktree,
    WorktreeWithAFile,
    Registration,
    RegistrationOnBranch,
    BrokenRegistration,
    UnreadableEntry,
    UnreadableLandingEntry,
    Debris,
    HalfRemoved,
    DirectoryRemoved,
    DetachedDirectoryRemoved,
    EntryWithoutGitdir,
    EmptyDirectory,
    Stranger
  };
  struct Case {
    std::string name;
    Left left;
    bool ref_lock_left, packed_lock_left;
    AttemptHolderLookup attempt_recorded;
    std::string refused;  // empty: the attempt gets a fresh worktree
  } cases[] = {
      {"killed after the add", Left::Worktree, false, false, probe(false), ""},
      {"killed after the add, git's locks left", Left::Worktree, true, true, probe(false), ""},
      {"killed while git created the branch", Left::Nothing, true, false, probe(false), ""},
      {"killed while git registered the worktree", Left::Registration, false, false, probe(false), ""},
      {"killed while git wrote the worktree's .git file", Left::BrokenRegistration, false, false, probe(false), ""},
      {"killed before git made the directory of the branch's worktree", Left::RegistrationOnBranch, false, false,
       probe(false), ""},
      {"killed while git wrote its entry for the worktree", Left::UnreadableEntry, false, false, probe(false), ""},
      {"a land killed while git wrote its entry for the landing worktree", Left::UnreadableLandingEntry, false,
       false, probe(false), ""},
      {"killed while git removed a worktree left before", Left::Debris, false, false, probe(false), ""},
      {"killed while git removed it, its .git file first", Left::HalfRemoved, false, false, probe(false), ""},
      {"killed while git removed it, after the directory", Left::DirectoryRemoved, false, false, probe(false), ""},
      {"killed while git removed a detached one, after the directory", Left::DetachedDirectoryRemoved, false, false,
       probe(false), ""},
      {"killed while it cleared a half-added entry, its gitdir file gone", Left::EntryWithoutGitdir, false, false,
       probe(false), ""},
      {"killed right after git made the directory", Left::EmptyDirectory, false, false, probe(false), ""},
      {"somebody's directory in the way", Left::Stranger, false, false, probe(false),
       "invalid state: worktree path already exists: " + path},
      {"somebody's file in the worktree left", Left::WorktreeWithAFile, false, false, probe(false),
       "invalid state: worktree path " + path +
           " already exists and holds notes.txt, which no dispatch put there; no attempt records the directory, so "
           "it is left as it is: keep what you need from it, remove it and dispatch again"},
      {"the attempt is recorded", Left::Worktree, false, false, probe(true),
       "invalid state: worktree path " + path + " already belongs to Run #1/T.1 attempt 1; it is left as it is"},
      {"the attempt's branch is recorded", Left::Nothing, false, false, probe(true, "/elsewhere/attempt-1"),
       "invalid state: branch " + branch + " already belongs to Run #1/T.1 attempt 1; it is left as it is"},
      {"nobody to ask", Left::Worktree, false, false, nullptr, "invalid state: worktree path already exists: " + path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.left == Left::Worktree || c.left == Left::WorktreeWithAFile || c.left == Left::RegistrationOnBranch ||
        c.left == Left::HalfRemoved) {
      Git(repo_, {"worktree", "add", "-q", "-b", branch, path});
    }
    if (c.left == Left::HalfRemoved) {
      std::filesystem::remove(path + "/.git");
      ASSERT_FALSE(RunGit(repo_, {"worktree", "remove", "--force", path}).has_value());
    }
    if (c.left == Left::DirectoryRemoved || c.left == Left::DetachedDirectoryRemoved) {
      if (c.left == Left::DirectoryRemoved) {
        Git(repo_, {"worktree", "add", "-q", "-b", branch, path});
      } else {
        Git(repo_, {"worktree", "add", "-q", "--detach", path});
      }
      std::filesystem::remove_all(path);
      ASSERT_FALSE(RunGit(repo_, {"worktree", "add", "-q", "--detach", path}).has_value());
    }
    if (c.left == Left::EntryWithoutGitdir) {
      std::filesystem::create_directories(repo_ + "/.git/worktrees/attempt-1");
      WriteFile(repo_ + "/.git/worktrees/attempt-1/locked", "initializing");
      WriteFile(repo_ + "/.git/worktrees/attempt-1/commondir", "");
    }
    if (c.left == Left::WorktreeWithAFile) WriteFile(path + "/notes.txt", "mine\n");
    if (c.left == Left::RegistrationOnBranch) {
      Git(repo_, {"worktree", "lock", "--reason", "initializing", path});
      std::filesystem::remove_all(path);
    }
    if (c.left == Left::EmptyDirectory) std::filesystem::create_directories(path);
    if (c.left == Left::Debris || c.left == Left::Stranger) {
      std::filesystem::create_directories(path);
      WriteFile(path + (c.left == Left::Debris ? "/.git" : "/notes.txt"),
                c.left == Left::Debris ? "gitdir: " + repo_ + "/.git/worktrees/attempt-11\n" : "mine\n");
    }
    if (c.left == Left::UnreadableEntry) {
      Git(repo_, {"worktree", "add", "-q", "--detach", path});
      Git(repo_, {"worktree", "lock", "--reason", "initializing", path});
      WriteFile(repo_ + "/.git/worktrees/attempt-1/commondir", "");
      ASSERT_FALSE(RunGit(repo_, {"worktree", "list"}).has_value());
    }
    if (c.left == Left::UnreadableLandingEntry) {
      const std::string landing = repo_ + "/.vantry/worktrees/Run-1--fe25c3/.landing";
      Git(repo_, {"worktree", "add", "-q", "--detach", landing});
      Git(repo_, {"worktree", "lock", "--reason", "initializing", landing});
      for (const auto& entry : std::filesystem::directory_iterator(repo_ + "/.git/worktrees")) {
        WriteFile(entry.path().string() + "/commondir", "");
      }
      ASSERT_FALSE(RunGit(repo_, {"worktree", "list"}).has_value());
    }
    if (c.left == Left::Registration || c.left == Left::BrokenRegistration) {
      // As git leaves it: the branch made, the worktree registered and
      // locked, nothing checked out and no directory, or one with only a
      // truncated .git file.
      Git(repo_, {"branch", branch});
      Git(repo_, {"worktree", "add", "-q", "--detach", path});
      Git(repo_, {"worktree", "lock", "--reason", "initializing", path});
      std::filesystem::remove_all(path);
      if (c.left == Left::BrokenRegistration) {
        std::filesystem::create_directories(path);
        WriteFile(path + "/.git", "");
      }
    }
    // git's locks as a dispatch killed long ago left them.
    if (c.ref_lock_left) testing::LeaveLock(ref_lock);
    if (c.packed_lock_left) testing::LeaveLock(packed_lock);

    auto prepared =
        NewDispatchWorkspacePreparer({.repo_path = repo_, .attempt_recorded = c.attempt_recorded})(CodeTask(), 1);
    if (c.refused.empty()) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
      EXPECT_EQ(Git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
      EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), head_);
      EXPECT_FALSE(Exists(ref_lock));
      prepared->cleanup();
      if (c.left == Left::EntryWithoutGitdir) std::filesystem::remove_all(repo_ + "/.git/worktrees/attempt-1");
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().message, c.refused);
      if (c.left == Left::Stranger) {
        EXPECT_TRUE(Exists(path + "/notes.txt"));
        std::filesystem::remove_all(path);
      } else if (c.left == Left::Nothing) {
        EXPECT_FALSE(Exists(path));
      } else {
        EXPECT_EQ(Exists(path + "/notes.txt"), c.left == Left::WorktreeWithAFile);
        EXPECT_TRUE(Exists(path + "/README"));
        Git(repo_, {"worktree", "remove", "--force", path});
      }
    }
    // Another git's repository-wide lock is never ours to remove.
    EXPECT_EQ(Exists(packed_lock), c.packed_lock_left);
    std::filesystem::remove(packed_lock);
    if (BranchExists(repo_, branch)) Git(repo_, {"branch", "-D", branch});
  }
}

// `git worktree add -b` creates the branch in a git process of its own,
// which outlives a dispatch killed meanwhile: it may create the branch
// after the next dispatch, holding the lock, found it absent. That dispatch
// still gets its worktree. A branch that appears with a commit beyond the
// base is refused as any such orphan is, and kept.
TEST_F(DispatchWorkspaceTest, ABranchAKilledDispatchsGitCreatesUnderTheLockIsTakenOver) {
  const std::string path = repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-1";
  const std::string branch = "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1";
  const std::string ahead = Git(repo_, {"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "work"});
  for (const std::string& at : {head_, ahead}) {
    SCOPED_TRACE(at == head_ ? "at the base" : "a commit beyond the base");
    // The straggler's branch, made just before this dispatch's add.
    GitLog straggler(R"(if [ "$3 $4 $5 $6" = "worktree add -b )" + branch + R"(" ]; then "$REAL_GIT" -C "$2" branch "$6" )" +
                     at + "; fi");
    auto prepared = NewDispatchWorkspacePreparer({.repo_path = repo_})(CodeTask(), 1);
    if (at == head_) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
      EXPECT_EQ(Git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
      EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), head_);
      prepared->cleanup();
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().kind, ErrorKind::InvalidState) << prepared.error().message;
      EXPECT_NE(prepared.error().message.find("already exists and holds 1 commit(s)"), std::string::npos)
          << prepared.error().message;
      EXPECT_EQ(Git(repo_, {"rev-parse", branch}), ahead);
      EXPECT_FALSE(Exists(path));
      Git(repo_, {"branch", "-D", branch});
    }
  }
}

// Names git cannot create, and names too long for the file system, are the
// leader's input to change; they are refused before anything is written.
TEST_F(DispatchWorkspaceTest, NamesThatCannotBeCreatedAreInvalidInput) {
  const std::string exclude = repo_ + "/.git/info/exclude";
  const std::string before = ReadWholeFile(exclude).value_or("");
  const std::string long_id(300, 'x');
  struct Case {
    std::string name, blocking_branch, run_id, task_id, workspace_root, message;
  } cases[] = {
      {"a branch named vantry", "vantry", "Run #1", "T.1", "",
       "invalid input: branch vantry/Run-1--fe25c3/T-1--c86db4/attempt-1 cannot be created because the branch vantry "
       "is in the way; "
       "rename it (git branch -m vantry <new name>) and dispatch again"},
      {"a branch named after the run", "vantry/Run-1--fe25c3", "Run #1", "T.1", "",
       "invalid input: branch vantry/Run-1--fe25c3/T-1--c86db4/attempt-1 cannot be created because the branch "
       "vantry/Run-1--fe25c3 is in "
       "the way; rename it (git branch -m vantry/Run-1--fe25c3 <new name>) and dispatch again"},
      {"a branch below the attempt's", "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1/x", "Run #1", "T.1", "",
       "invalid input: branch vantry/Run-1--fe25c3/T-1--c86db4/attempt-1 cannot be created because the branch "
       "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1/x is in the way; rename it (git branch -m "
       "vantry/Run-1--fe25c3/T-1--c86db4/attempt-1/x "
       "<new name>) and dispatch again"},
      {"a long run id", "", long_id, "T.1", "",
       "invalid input: run id is too long for an attempt branch and directory: it gives a 300-character name, the "
       "file system allows 255; use a shorter run id"},
      {"a long task id", "", "Run #1", "T." + long_id, "",
       "invalid input: task id is too long for an attempt branch and directory: it gives a 310-character name, the "
       "file system allows 255; use a shorter task id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.blocking_branch.empty()) Git(repo_, {"branch", c.blocking_branch});
    store::Task task = CodeTask();
    task.run_id = c.run_id;
    task.task_id = c.task_id;
    auto refused = NewDispatchWorkspacePreparer({.repo_path = repo_})(task, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(ErrorKind::InvalidInput));
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_FALSE(Exists(repo_ + "/.vantry"));
    EXPECT_EQ(ReadWholeFile(exclude).value_or(""), before);
    EXPECT_EQ(Git(repo_, {"for-each-ref", "--format=%(refname:short)", "refs/heads/vantry"}), c.blocking_branch);
    if (!c.blocking_branch.empty()) Git(repo_, {"branch", "-D", c.blocking_branch});
  }

  // A workspace root so deep that no worktree path fits below it.
  std::string deep = tmp_.path();
  while (deep.size() < 4040) deep += "/" + std::string(200, 'd');
  auto too_deep = NewDispatchWorkspacePreparer({.repo_path = repo_, .workspace_root = deep})(CodeTask(), 1);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().Is(ErrorKind::InvalidInput));
  EXPECT_TRUE(too_deep.error().message.ends_with(
      " characters, more than the 4026 that fit the system's path limit of 4095; use a shorter --workspace-root, "
      "run id or task id"))
      << too_deep.error().message;
  EXPECT_FALSE(Exists(tmp_ / std::string(200, 'd')));
}

// Wherever the repository keeps its git directory, provisioning writes only
// into that directory and into the work tree it provisions from.
TEST(DispatchWorkspaceLayouts, EveryLayoutProvisionsInsideItsOwnRepository) {
  TempDir tmp;
  for (const auto& layout : testing::MakeLayouts(tmp.path())) {
    SCOPED_TRACE(layout.name);
    auto outside_before = testing::FilesOutside(tmp.path(), {layout.root, layout.common_git_dir});
    auto prepared = NewDispatchWorkspacePreparer({.repo_path = layout.path})(CodeTask(), 1);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    const std::string path = layout.root + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-1";
    EXPECT_EQ(prepared->workspace.worktree_path, path);
    EXPECT_EQ(ReadWholeFile(path + "/README"), "hello\n");
    EXPECT_TRUE(
        ReadWholeFile(layout.common_git_dir + "/info/exclude").value_or("").ends_with("\n.vantry/worktrees/\n"));
    EXPECT_EQ(Git(layout.root, {"status", "--porcelain"}), "");
    EXPECT_EQ(testing::FilesOutside(tmp.path(), {layout.root, layout.common_git_dir}), outside_before);
    prepared->cleanup();
    EXPECT_FALSE(Exists(path));
  }
}

// One dispatch at a time works on a repository's attempts, from its first
// look until its attempt is recorded or undone.
TEST_F(DispatchWorkspaceTest, TheRepositoryStaysLockedUntilTheAttemptIsRecordedOrUndone) {
  auto try_lock = [&] {
    int fd = open((repo_ + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  };
  auto prepare = NewDispatchWorkspacePreparer({.repo_path = repo_});
  {
    auto prepared = prepare(CodeTask(), 1);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_FALSE(try_lock());
    prepared->cleanup();  // undone: ran, and dropped at the end of the scope
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());

  // A failed preparation releases it at once; a recorded attempt when the
  // dispatch drops the cleanup without running it.
  std::filesystem::create_directories(repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-2");
  ASSERT_FALSE(prepare(CodeTask(), 2).has_value());
  EXPECT_TRUE(try_lock());
  auto kept = prepare(CodeTask(), 3);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  kept->cleanup = nullptr;
  EXPECT_TRUE(try_lock());
  EXPECT_TRUE(Exists(kept->workspace.worktree_path + "/README"));
}

TEST_F(DispatchWorkspaceTest, RepositoryProblemsAreCommandErrors) {
  std::filesystem::create_directories(tmp_ / "plain");
  auto outside = NewDispatchWorkspacePreparer({.repo_path = tmp_ / "plain", .strict_worktree = true})(CodeTask(), 1);
  ASSERT_FALSE(outside.has_value());
  ExpectInvalidInput(outside.error(), "repo-path must point to a Git worktree");
  // Where only the guess asked for the worktree, the error says so.
  auto guessed = NewDispatchWorkspacePreparer({.repo_path = tmp_ / "plain"})(CodeTask(), 1);
  ASSERT_FALSE(guessed.has_value());
  ExpectInvalidInput(guessed.error(), "task T.1 was taken for code work because its acceptance criteria name code "
                                      "work; --repo-path " + Quote(tmp_ / "plain") +
                                          " is not in a Git worktree; fix it or pass --no-worktree");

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
  EXPECT_EQ(second->workspace.worktree_path, repo_ + "/.vantry/worktrees/Run-1--fe25c3/T-1--c86db4/attempt-2");
  EXPECT_EQ(second->workspace.branch_name, "vantry/Run-1--fe25c3/T-1--c86db4/attempt-2");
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
