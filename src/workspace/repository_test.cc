#include "workspace/repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

using testing::CommitFile;
using testing::ExpectInvalidInput;
using testing::Git;
using testing::InitRepoWithCommit;
using testing::ReadWholeFile;
using testing::TempDir;
using testing::WriteFile;

// Changes the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class RepositoryTest : public testing::RepoTest {
 protected:
  Repository Repo() {
    auto repo = ResolveRepository(repo_);
    EXPECT_TRUE(repo.has_value()) << repo.error().message;
    return repo.value_or(Repository{});
  }
};

TEST(RepositoryLayouts, EachResolvesToItsOwnWorkTreeAndGitDirectory) {
  TempDir tmp;
  for (const auto& layout : testing::MakeLayouts(tmp.path())) {
    SCOPED_TRACE(layout.name);
    auto repo = ResolveRepository(layout.path);
    ASSERT_TRUE(repo.has_value()) << repo.error().message;
    EXPECT_EQ(repo->root, layout.root);
    EXPECT_EQ(repo->common_git_dir, layout.common_git_dir);
    EXPECT_EQ(repo->exclude_file, layout.common_git_dir + "/info/exclude");
  }
}

TEST_F(RepositoryTest, RepoRootIsTheMainWorktreeFromAnywhereInside) {
  std::filesystem::create_directories(repo_ + "/sub/deeper");
  Git(repo_, {"worktree", "add", "-q", "-b", "side", tmp_ / "linked"});
  std::filesystem::create_directories(tmp_ / "linked/inner");

  for (const std::string& path : {repo_, repo_ + "/sub/deeper", repo_ + "/sub/../sub/", tmp_ / "linked",
                                  tmp_ / "linked/inner", "  " + repo_ + "  "}) {
    auto root = ResolveRepoRoot(path);
    ASSERT_TRUE(root.has_value()) << path << ": " << root.error().message;
    EXPECT_EQ(*root, repo_) << path;
  }
  auto common = ResolveCommonGitDir(tmp_ / "linked/inner");
  ASSERT_TRUE(common.has_value()) << common.error().message;
  EXPECT_EQ(*common, repo_ + "/.git");

  // Blank and relative paths start from the working directory.
  ScopedCwd cwd(repo_ + "/sub");
  for (const std::string& path : {std::string(), std::string(" "), std::string("deeper"), std::string("..")}) {
    auto root = ResolveRepoRoot(path);
    ASSERT_TRUE(root.has_value()) << "'" << path << "': " << root.error().message;
    EXPECT_EQ(*root, repo_);
  }
}

// A git killed while it added another worktree can leave that worktree's
// entry unreadable, which fails every `git worktree list`; a linked worktree
// still leads to the main one, not to itself.
TEST_F(RepositoryTest, ALinkedWorktreeLeadsToTheMainOneWhileAnotherEntryIsUnreadable) {
  Git(repo_, {"worktree", "add", "-q", "-b", "side", tmp_ / "linked"});
  Git(repo_, {"worktree", "add", "-q", "--detach", tmp_ / "half"});
  WriteFile(Git(tmp_ / "half", {"rev-parse", "--absolute-git-dir"}) + "/commondir", "");
  ASSERT_FALSE(RunGit(repo_, {"worktree", "list"}).has_value());
  auto root = ResolveRepoRoot(tmp_ / "linked");
  ASSERT_TRUE(root.has_value()) << root.error().message;
  EXPECT_EQ(*root, repo_);
}

TEST_F(RepositoryTest, PathsOutsideAnyWorktreeAreInvalidInput) {
  std::filesystem::create_directories(tmp_ / "plain");
  for (const std::string& path : {tmp_ / "plain", tmp_ / "missing", repo_ + "/.git"}) {
    auto root = ResolveRepoRoot(path);
    ASSERT_FALSE(root.has_value()) << path;
    ExpectInvalidInput(root.error(), "repo-path must point to a Git worktree");
    EXPECT_TRUE(root.error().message.starts_with(
        "repo-path must point to a Git worktree: git rev-parse --path-format=absolute --show-toplevel"))
        << path;
  }
}

TEST(WorkspaceRoot, DefaultRelativeAndAbsolute) {
  EXPECT_EQ(ResolveWorkspaceRoot("/r", ""), "/r/.vantry/worktrees");
  EXPECT_EQ(ResolveWorkspaceRoot("/r", "  "), "/r/.vantry/worktrees");
  EXPECT_EQ(ResolveWorkspaceRoot("/r", "build/trees/"), "/r/build/trees");
  EXPECT_EQ(ResolveWorkspaceRoot("/r", "../elsewhere"), "/elsewhere");
  EXPECT_EQ(ResolveWorkspaceRoot("/r", " /abs/root/ "), "/abs/root/");  // used as given
}

TEST_F(RepositoryTest, ExcludeFileGetsTheWorkspaceRootOnce) {
  const std::string exclude = repo_ + "/.git/info/exclude";
  const std::string root = repo_ + "/.vantry/worktrees";

  // Missing file (and directory): created holding just the line.
  std::filesystem::remove_all(repo_ + "/.git/info");
  mode_t old_mask = umask(0);
  auto added = EnsureWorkspaceRootIgnored(Repo(), root);
  umask(old_mask);
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(ReadWholeFile(exclude), ".vantry/worktrees/\n");
  struct stat st {};
  ASSERT_EQ(stat(exclude.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((repo_ + "/.git/info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(EnsureWorkspaceRootIgnored(Repo(), root).has_value());
  EXPECT_EQ(ReadWholeFile(exclude), ".vantry/worktrees/\n");

  // A last line without newline is finished first.
  WriteFile(exclude, "*.log");
  ASSERT_TRUE(EnsureWorkspaceRootIgnored(Repo(), root).has_value());
  EXPECT_EQ(ReadWholeFile(exclude), "*.log\n.vantry/worktrees/\n");

  // The pattern anywhere in the file counts as present: a line anchored at
  // the top, a deeper pattern that contains it, even a comment. The file is
  // left exactly as it was.
  for (const std::string& text : {std::string("/.vantry/worktrees/\n"), std::string("*.log\n/.vantry/worktrees/"),
                                  std::string("# .vantry/worktrees/ belongs to us\n")}) {
    WriteFile(exclude, text);
    ASSERT_TRUE(EnsureWorkspaceRootIgnored(Repo(), root).has_value());
    EXPECT_EQ(ReadWholeFile(exclude), text);
  }
  // Without the trailing slash the root is not named yet.
  WriteFile(exclude, ".vantry/worktrees\n");
  ASSERT_TRUE(EnsureWorkspaceRootIgnored(Repo(), root).has_value());
  EXPECT_EQ(ReadWholeFile(exclude), ".vantry/worktrees\n.vantry/worktrees/\n");

  // Roots outside the repository, or the repository itself, write nothing.
  WriteFile(exclude, "keep");
  for (const std::string& outside : {tmp_ / "elsewhere", repo_, repo_ + "/", tmp_ / "repo-sibling", tmp_.path()}) {
    ASSERT_TRUE(EnsureWorkspaceRootIgnored(Repo(), outside).has_value()) << outside;
  }
  EXPECT_EQ(ReadWholeFile(exclude), "keep");
}

TEST_F(RepositoryTest, ExcludeLineNamesExactlyTheRootEvenWithPatternCharacters) {
  const std::string exclude = repo_ + "/.git/info/exclude";
  WriteFile(exclude, "");
  ASSERT_TRUE(EnsureWorkspaceRootIgnored(Repo(), repo_ + "/#trees[1]*").has_value());
  EXPECT_EQ(ReadWholeFile(exclude), "\\#trees\\[1]\\*/\n");
  WriteFile(repo_ + "/#trees[1]*/run/file", "x");
  WriteFile(repo_ + "/#trees1x/file", "x");  // would match the unescaped pattern
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "?? #trees1x/");

  // A line break would add patterns of its own choosing.
  auto broken = EnsureWorkspaceRootIgnored(Repo(), repo_ + "/x\n*");
  ASSERT_FALSE(broken.has_value());
  ExpectInvalidInput(broken.error(), "workspace-root must not contain line breaks");
  EXPECT_EQ(ReadWholeFile(exclude), "\\#trees\\[1]\\*/\n");
}

TEST_F(RepositoryTest, ExcludeFailuresNameTheStep) {
  const Repository repo = Repo();
  // .git/info is a file: the directory cannot be created.
  std::filesystem::remove_all(repo_ + "/.git/info");
  WriteFile(repo_ + "/.git/info", "");
  auto err = EnsureWorkspaceRootIgnored(repo, repo_ + "/.vantry/worktrees");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message.starts_with("create git info dir: ")) << err.error().message;
  EXPECT_TRUE(err.error().shown.empty());

  // The exclude file is a directory: it cannot be read.
  std::filesystem::remove(repo_ + "/.git/info");
  std::filesystem::create_directories(repo_ + "/.git/info/exclude");
  err = EnsureWorkspaceRootIgnored(repo, repo_ + "/.vantry/worktrees");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message.starts_with("read git exclude file: ")) << err.error().message;
}

TEST_F(RepositoryTest, ChangesBelowTheWorkspaceRootDoNotMakeTheRepositoryDirty) {
  const std::string root = repo_ + "/.vantry/worktrees";
  WriteFile(root + "/tracked.txt", "v1\n");
  Git(repo_, {"add", "-f", ".vantry/worktrees/tracked.txt"});
  Git(repo_, {"commit", "-q", "-m", "tracked below root"});

  auto first_change = [&](const std::string& workspace_root) {
    auto change = FirstUncommittedChange(repo_, workspace_root);
    EXPECT_TRUE(change.has_value()) << change.error().message;
    return change.value_or("<error>").value_or("");
  };
  EXPECT_EQ(first_change(root), "");
  WriteFile(root + "/run/T1/attempt-1/new.txt", "x");  // untracked, no exclude entry yet
  EXPECT_EQ(first_change(root), "");
  WriteFile(root + "/tracked.txt", "v2\n");  // unstaged modification
  EXPECT_EQ(first_change(root), "");
  Git(repo_, {"add", ".vantry/worktrees/tracked.txt"});  // staged: first column differs
  EXPECT_EQ(first_change(root), "");

  // The first change outside is named exactly, however odd its name.
  WriteFile(repo_ + "/notes \"draft\" \xc3\xa9.txt", "untracked\n");
  EXPECT_EQ(first_change(root), "notes \"draft\" \xc3\xa9.txt");
  std::filesystem::remove(repo_ + "/notes \"draft\" \xc3\xa9.txt");
  Git(repo_, {"mv", "README", "README.md"});
  EXPECT_EQ(first_change(root), "README.md");  // a rename: the new name, not its source
  Git(repo_, {"mv", "README.md", "README"});
  WriteFile(repo_ + "/README", "edited\n");
  EXPECT_EQ(first_change(root), "README");
  // With the root outside the repository every entry counts.
  Git(repo_, {"checkout", "-q", "README"});
  EXPECT_EQ(first_change(tmp_ / "outside"), ".vantry/worktrees/tracked.txt");
}

// The database may live inside the repository (the default .agents/coord.db
// does when the leader works at the top). It and its companions are ours,
// not the user's changes; anything else beside them still counts.
TEST_F(RepositoryTest, OwnDatabaseFilesInsideTheRepositoryDoNotCount) {
  const std::string root = repo_ + "/.vantry/worktrees";
  struct Case {
    std::string name, db;
  } cases[] = {
      {"default place", repo_ + "/.agents/coord.db"},
      {"pattern characters taken literally", repo_ + "/state/co*rd[1].db"},
      {"at the top", repo_ + "/coord.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> own{c.db, c.db + "-wal", c.db + "-shm"};
    for (const auto& file : own) WriteFile(file, "x");
    auto clean = FirstUncommittedChange(repo_, root, own);
    ASSERT_TRUE(clean.has_value()) << clean.error().message;
    EXPECT_EQ(*clean, std::nullopt);
    // Without knowing them they are changes like any other.
    auto unknown = FirstUncommittedChange(repo_, root);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_NE(*unknown, std::nullopt);

    std::string dir = std::filesystem::path(c.db).parent_path().string();
    WriteFile(dir + "/stray.txt", "x");
    auto stray = FirstUncommittedChange(repo_, root, own);
    ASSERT_TRUE(stray.has_value());
    std::string rel = dir == repo_ ? "stray.txt" : dir.substr(repo_.size() + 1) + "/";
    EXPECT_EQ(stray->value_or(""), rel);
    std::filesystem::remove(dir + "/stray.txt");
    for (const auto& file : own) std::filesystem::remove(file);
  }
  // The folders the runners and drives keep beside the database are its own
  // too; a file beside them is not.
  for (const char* folder : {"logs", "scratch", "drive"}) WriteFile(repo_ + "/.agents/" + folder + "/r/x.log", "x");
  auto state = FirstUncommittedChange(repo_, root, OwnDatabaseFiles(repo_ + "/.agents/coord.db"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, std::nullopt);
  WriteFile(repo_ + "/.agents/notes.txt", "x");
  state = FirstUncommittedChange(repo_, root, OwnDatabaseFiles(repo_ + "/.agents/coord.db"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->value_or(""), ".agents/");
  std::filesystem::remove_all(repo_ + "/.agents");

  // A database outside the repository changes nothing.
  auto outside = FirstUncommittedChange(repo_, root, {tmp_ / "coord.db"});
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(*outside, std::nullopt);
}

TEST(StatusPaths, OnlyTheRootAndWhatIsBelowItAreIgnored) {
  struct Case {
    std::string root, path;
    bool ignored;
  } cases[] = {
      {"/r/.vantry/worktrees", ".vantry/worktrees", true},
      {"/r/.vantry/worktrees", ".vantry/worktrees/run/T1/attempt-1/", true},
      {"/r/.vantry/worktrees", "\".vantry/worktrees/a b\"", true},
      {"/r/.vantry/worktrees", ".vantry/worktreesX/file", false},
      {"/r/.vantry/worktrees", ".vantry/", false},
      {"/r/.vantry/worktrees", "src/main.cc", false},
      {"/r", "src/main.cc", false},
      {"/elsewhere", "src/main.cc", false},
      {"/r/..trees", "..trees/x", true},  // a name beginning with ".." is still inside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldIgnoreStatusPath("/r", c.root, c.path), c.ignored) << c.root << " " << c.path;
  }
}

TEST_F(RepositoryTest, BaseIsTheRequestedRefOrACleanHead) {
  const std::string root = repo_ + "/.vantry/worktrees";
  Git(repo_, {"branch", "side"});
  const std::string second = CommitFile(repo_, "README", "second\n", "second");

  auto head = ResolveDispatchBase(repo_, root, "", CleanCheck::Require);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->base_ref, "HEAD");
  EXPECT_EQ(head->base_commit, second);

  auto side = ResolveDispatchBase(repo_, root, "  side ", CleanCheck::Require);
  ASSERT_TRUE(side.has_value()) << side.error().message;
  EXPECT_EQ(side->base_ref, "side");
  EXPECT_EQ(side->base_commit, head_);

  // Dirty: strict without a ref refuses; a ref, or no strictness, goes ahead.
  WriteFile(repo_ + "/README", "uncommitted\n");
  auto refused = ResolveDispatchBase(repo_, root, "", CleanCheck::Require);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::InvalidState));
  EXPECT_EQ(refused.error().message,
            "invalid state: repository has uncommitted changes; specify --base-ref or clean the repo "
            "(first change: README)");
  EXPECT_TRUE(ResolveDispatchBase(repo_, root, "HEAD", CleanCheck::Require).has_value());
  EXPECT_TRUE(ResolveDispatchBase(repo_, root, "", CleanCheck::Skip).has_value());
}

TEST_F(RepositoryTest, UnresolvableRefsAreInvalidInput) {
  const std::string root = repo_ + "/.vantry/worktrees";
  for (const char* ref : {"no-such-branch", "HEAD~5", "-", "--all", "-h", "--output=/tmp/x"}) {
    auto base = ResolveDispatchBase(repo_, root, ref, CleanCheck::Skip);
    ASSERT_FALSE(base.has_value()) << ref;
    ExpectInvalidInput(base.error(), "base-ref must resolve to a commit");
  }
  // A ref that reads as an option never reaches git.
  auto dash = ResolveCommit(repo_, "--all");
  ASSERT_FALSE(dash.has_value());
  EXPECT_EQ(dash.error().message, "ref --all begins with \"-\"");
}

TEST(RepositoryWithoutCommits, HeadDoesNotResolve) {
  TempDir tmp;
  Git(tmp.path(), {"init", "-q"});
  auto base = ResolveDispatchBase(tmp.path(), tmp / ".vantry/worktrees", "", CleanCheck::Require);
  ASSERT_FALSE(base.has_value());
  ExpectInvalidInput(base.error(), "failed to resolve HEAD commit");
}

}  // namespace
}  // namespace workspace
