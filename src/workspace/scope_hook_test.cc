/*
 * Makes real commits in temporary repositories and judges the hook by whether git succeeds and
 * what it prints. Three work trees share one repository and only one gets the check, so commits in
 * the other two show whether it leaks. The range query runs on a plain repository with no check
 * installed.
 */
#include "workspace/scope_hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

using namespace testing;

// A repository with two attempt worktrees, the first with a scope check.
struct ScopedRepo {
  // Declared first because the paths below are initialised from it, in member order.
  TempDir tmp;
  std::string repo = tmp / "repo";
  std::string scoped = tmp / "wt-scoped";
  std::string other = tmp / "wt-other";

  explicit ScopedRepo(ScopeEnforcement enforcement, const std::string& user_hook = "") {
    InitRepoWithCommit(repo);
    if (!user_hook.empty()) {
      WriteFile(repo + "/.git/hooks/pre-commit", user_hook);
      // The installed script forwards only to an executable file.
      chmod((repo + "/.git/hooks/pre-commit").c_str(), 0755);
    }
    Git(repo, {"worktree", "add", "-q", "-b", "scoped", scoped});
    Git(repo, {"worktree", "add", "-q", "-b", "other", other});
    // Checked with EXPECT, as a constructor cannot hold gtest's ASSERT macros, which return.
    auto st = InstallScopeHook(scoped, {.thread_id = "thr_1", .globs = {"src/**", "docs/*.md"}, .enforcement = enforcement});
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
  }
};

// Commits `file` in `dir` with the hooks on; returns git's result.
Result<std::string> TryCommit(const std::string& dir, const std::string& file) {
  // A refused commit leaves this file written and staged, so a later call with the same name can
  // commit it.
  WriteFile(dir + "/" + file, "x\n");
  if (auto added = RunGit(dir, {"add", "--", file}); !added) return std::unexpected(added.error());
  return RunGit(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false", "commit", "-q", "-m",
                      "change " + file});
}

TEST(ScopeHook, WarnsOrRefusesCommitsOutsideTheScopeOfItsWorktreeOnly) {
  struct Case {
    ScopeEnforcement enforcement;
    std::string file;
    bool commits;
    std::string says;  // in git's output, "" when nothing is said
  } cases[] = {
      {ScopeEnforcement::Refuse, "src/a/b.c", true, ""},
      {ScopeEnforcement::Refuse, "docs/guide.md", true, ""},
      {ScopeEnforcement::Refuse, "docs/deep/guide.md", false, "  docs/deep/guide.md"},
      {ScopeEnforcement::Refuse, "Makefile", false, "inbox scope --thread thr_1 --add GLOB"},
      {ScopeEnforcement::Warn, "Makefile", true, "outside the task's scope (src/** docs/*.md):\n  Makefile"},
  };
  for (const auto& c : cases) {
    // A fresh repository for each case; committing the same Makefile twice would fail with nothing
    // to commit.
    ScopedRepo r(c.enforcement);
    auto got = TryCommit(r.scoped, c.file);
    EXPECT_EQ(got.has_value(), c.commits) << c.file;
    const std::string said = got ? *got : got.error().message;
    if (c.says.empty()) {
      EXPECT_EQ(said.find("vantry:"), std::string::npos) << said;
    } else {
      // The two leading spaces in an expected path come from the script's sed indent.
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    // The user's checkout and the other worktree commit anything.
    EXPECT_TRUE(TryCommit(r.repo, "Makefile")) << c.file;
    EXPECT_TRUE(TryCommit(r.other, "Makefile")) << c.file;
  }
}

TEST(ScopeHook, TheRepositorysOwnHookStillRunsAndAWiderScopeCountsAtOnce) {
  ScopedRepo r(ScopeEnforcement::Refuse, "#!/bin/sh\necho user-hook-ran >&2\n");
  auto in_scope = TryCommit(r.scoped, "src/x.c");
  ASSERT_TRUE(in_scope) << in_scope.error().message;
  // The hook writes to standard error, so this also relies on RunGit returning that on success.
  EXPECT_NE(in_scope->find("user-hook-ran"), std::string::npos);

  EXPECT_FALSE(TryCommit(r.scoped, "lib/y.c"));
  // Without a wildcard, lib still covers lib/y.c, since a pathspec naming a directory matches what
  // is below it.
  auto updated = UpdateScopeGlobs(r.scoped, {"src/**", "lib"});
  // Both parts matter: the call succeeded, and it found an installed check to update.
  ASSERT_TRUE(updated && *updated);
  EXPECT_TRUE(TryCommit(r.scoped, "lib/y.c"));

  // A worktree without the check is left as it was.
  auto untouched = UpdateScopeGlobs(r.other, {"**"});
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(*untouched);
}

TEST(ScopeHook, PathsOutsideScopeOfACommitRange) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  // The range starts at the first commit, so it spans both commits made below.
  const std::string base = InitRepoWithCommit(repo);
  CommitFile(repo, "src/a.c", "a\n", "a");
  Git(repo, {"mv", "README", "docs.md"});
  Git(repo, {"commit", "-q", "-m", "move"});
  auto outside = PathsOutsideScope(repo, base, "HEAD", {"src/**", "docs.md"});
  ASSERT_TRUE(outside) << outside.error().message;
  // The rename counts as a change of both paths: README left the scope.
  EXPECT_EQ(*outside, std::vector<std::string>{"README"});
  // A scope that covers everything gives an empty list, not an error.
  auto none = PathsOutsideScope(repo, base, "HEAD", {"**"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace workspace
