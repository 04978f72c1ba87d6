#include "workspace/repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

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

class RepositoryTest : public testing::RepoTest {};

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

TEST_F(RepositoryTest, PathsOutsideAnyWorktreeAreInvalidInput) {
  std::filesystem::create_directories(tmp_ / "plain");
  for (const std::string& path : {tmp_ / "plain", tmp_ / "missing", repo_ + "/.git"}) {
    auto root = ResolveRepoRoot(path);
    ASSERT_FALSE(root.has_value()) << path;
    ExpectInvalidInput(root.error(), "repo-path must point to a Git worktree");
    EXPECT_TRUE(
        root.error().message.starts_with("repo-path must point to a Git worktree: git rev-parse --show-toplevel: "))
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
  auto added = EnsureWorkspaceRootIgnored(repo_, root);
  umask(old_mask);
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(ReadWholeFile(exclude), ".vantry/worktrees/\n");
  struct stat st {};
  ASSERT_EQ(stat(exclude.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((repo_ + "/.git/info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(EnsureWorkspaceRootIgnored(repo_, root).has_value());
  EXPECT_EQ(ReadWholeFile(exclude), ".vantry/worktrees/\n");

  // A last line without newline is finished first.
  WriteFile(exclude, "*.log");
  ASSERT_TRUE(EnsureWorkspaceRootIgnored(repo_, root).has_value());
  EXPECT_EQ(ReadWholeFile(exclude), "*.log\n.vantry/worktrees/\n");

  // The pattern anywhere in the file counts as present: a line anchored at
  // the top, a deeper pattern that contains it, even a comment. The file is
  // left exactly as it was.
  for (const std::string& text : {std::string("/.vantry/worktrees/\n"), std::string("*.log\n/.vantry/worktrees/"),
                                  std::string("# .vantry/worktrees/ belongs to us\n")}) {
    WriteFile(exclude, text);
    ASSERT_TRUE(EnsureWorkspaceRootIgnored(repo_, root).has_value());
    EXPECT_EQ(ReadWholeFile(exclude), text);
  }
  // Without the trailing slash the root is not named yet.
  WriteFile(exclude, ".vantry/worktrees\n");
  ASSERT_TRUE(EnsureWorkspaceRootIgnored(repo_, root).has_value());
  EXPECT_EQ(ReadWholeFile(exclude), ".vantry/worktrees\n.vantry/worktrees/\n");

  // Roots outside the repository, or the repository itself, write nothing.
  WriteFile(exclude, "keep");
  for (const std::string& outside : {tmp_ / "elsewhere", repo_, repo_ + "/", tmp_ / "repo-sibling", tmp_.path()}) {
    ASSERT_TRUE(EnsureWorkspaceRootIgnored(repo_, outside).has_value()) << outside;
  }
  EXPECT_EQ(ReadWholeFile(exclude), "keep");
}

TEST_F(RepositoryTest, ExcludeLineNamesExactlyTheRootEvenWithPatternCharacters) {
  const std::string exclude = repo_ + "/.git/info/exclude";
  WriteFile(exclude, "");
  ASSERT_TRUE(EnsureWorkspaceRootIgnored(repo_, repo_ + "/#trees[1]*").has_value());
  EXPECT_EQ(ReadWholeFile(exclude), "\\#trees\\[1]\\*/\n");
  WriteFile(repo_ + "/#trees[1]*/run/file", "x");
  WriteFile(repo_ + "/#trees1x/file", "x");  // would match the unescaped pattern
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "?? #trees1x/");

  // A line break would add patterns of its own choosing.
  auto broken = EnsureWorkspaceRootIgnored(repo_, repo_ + "/x\n*");
  ASSERT_FALSE(broken.has_value());
  ExpectInvalidInput(broken.error(), "workspace-root must not contain line breaks");
  EXPECT_EQ(ReadWholeFile(exclude), "\\#trees\\[1]\\*/\n");
}

TEST_F(RepositoryTest, ExcludeFailuresNameTheStep) {
  // .git/info is a file: the directory cannot be created.
  std::filesystem::remove_all(repo_ + "/.git/info");
  WriteFile(repo_ + "/.git/info", "");
  auto err = EnsureWorkspaceRootIgnored(repo_, repo_ + "/.vantry/worktrees");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message.starts_with("create git info dir: ")) << err.error().message;
  EXPECT_TRUE(err.error().shown.empty());

  // The exclude file is a directory: it cannot be read.
  std::filesystem::remove(repo_ + "/.git/info");
  std::filesystem::create_directories(repo_ + "/.git/info/exclude");
  err = EnsureWorkspaceRootIgnored(repo_, repo_ + "/.vantry/worktrees");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message.starts_with("read git exclude file: ")) << err.error().message;
}

TEST_F(RepositoryTest, ChangesBelowTheWorkspaceRootDoNotMakeTheRepositoryDirty) {
  const std::string root = repo_ + "/.vantry/worktrees";
  WriteFile(root + "/tracked.txt", "v1\n");
  Git(repo_, {"add", "-f", ".vantry/worktrees/tracked.txt"});
  Git(repo_, {"commit", "-q", "-m", "tracked below root"});

  auto dirty = [&] {
    auto d = RepoHasUncommittedChanges(repo_, root);
    EXPECT_TRUE(d.has_value()) << d.error().message;
    return d.value_or(true);
  };
  EXPECT_FALSE(dirty());
  WriteFile(root + "/run/T1/attempt-1/new.txt", "x");  // untracked, no exclude entry yet
  EXPECT_FALSE(dirty());
  WriteFile(root + "/tracked.txt", "v2\n");  // unstaged modification
  EXPECT_FALSE(dirty());
  Git(repo_, {"add", ".vantry/worktrees/tracked.txt"});  // staged: first column differs
  EXPECT_FALSE(dirty());

  WriteFile(repo_ + "/notes.txt", "untracked\n");
  EXPECT_TRUE(dirty());
  std::filesystem::remove(repo_ + "/notes.txt");
  WriteFile(repo_ + "/README", "edited\n");
  EXPECT_TRUE(dirty());
  // With the root outside the repository every entry counts.
  Git(repo_, {"checkout", "-q", "README"});
  EXPECT_TRUE(RepoHasUncommittedChanges(repo_, tmp_ / "outside").value_or(false));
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
  WriteFile(repo_ + "/README", "second\n");
  Git(repo_, {"commit", "-q", "-am", "second"});
  const std::string second = Git(repo_, {"rev-parse", "HEAD"});

  auto head = ResolveDispatchBase(repo_, root, "", true);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->base_ref, "HEAD");
  EXPECT_EQ(head->base_commit, second);

  auto side = ResolveDispatchBase(repo_, root, "  side ", true);
  ASSERT_TRUE(side.has_value()) << side.error().message;
  EXPECT_EQ(side->base_ref, "side");
  EXPECT_EQ(side->base_commit, head_);

  // Dirty: strict without a ref refuses; a ref, or no strictness, goes ahead.
  WriteFile(repo_ + "/README", "uncommitted\n");
  auto refused = ResolveDispatchBase(repo_, root, "", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::InvalidState));
  EXPECT_EQ(refused.error().message,
            "invalid state: repository has uncommitted changes; specify --base-ref or clean the repo");
  EXPECT_TRUE(ResolveDispatchBase(repo_, root, "HEAD", true).has_value());
  EXPECT_TRUE(ResolveDispatchBase(repo_, root, "", false).has_value());
}

TEST_F(RepositoryTest, UnresolvableRefsAreInvalidInput) {
  const std::string root = repo_ + "/.vantry/worktrees";
  for (const char* ref : {"no-such-branch", "HEAD~5", "-", "--all", "-h", "--output=/tmp/x"}) {
    auto base = ResolveDispatchBase(repo_, root, ref, false);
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
  auto base = ResolveDispatchBase(tmp.path(), tmp / ".vantry/worktrees", "", true);
  ASSERT_FALSE(base.has_value());
  ExpectInvalidInput(base.error(), "failed to resolve HEAD commit");
}

}  // namespace
}  // namespace workspace
