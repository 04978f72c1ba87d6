// Test support: real git repositories in temporary directories.
// Setup commands run through RunGit itself, with a fixed identity and without
// signing, so the tests do not depend on the user's git configuration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/test_support.h"
#include "workspace/git.h"

namespace workspace::testing {

using namespace ::test_support;

// Runs git in `dir` and fails the test when it fails; returns the output trimmed.
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> full{"-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = RunGit(dir, full);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? std::string(TrimSpace(*out)) : std::string();
}

inline bool BranchExists(const std::string& repo, const std::string& branch) {
  return !Git(repo, {"branch", "--list", branch}).empty();
}

// Writes `text` to `file` in the work tree `dir` and commits it; returns the
// new commit id.
inline std::string CommitFile(const std::string& dir, const std::string& file, const std::string& text,
                              const std::string& message) {
  WriteFile(dir + "/" + file, text);
  Git(dir, {"add", file});
  Git(dir, {"commit", "-q", "-m", message});
  return Git(dir, {"rev-parse", "HEAD"});
}

// A repository at `dir` with one commit of README ("hello\n"); returns the
// commit id.
inline std::string InitRepoWithCommit(const std::string& dir) {
  std::filesystem::create_directories(dir);
  Git(dir, {"init", "-q"});
  return CommitFile(dir, "README", "hello\n", "first");
}

// A repository laid out one of the ways people keep them: where a leader
// points --repo-path, and where provisioning should put things.
struct Layout {
  std::string name;
  std::string path;            // inside a work tree of the repository
  std::string root;            // the work tree attempts hang off
  std::string common_git_dir;  // holds info/exclude and the branches
};

// Builds every layout below `dir`, each with one commit of README.
inline std::vector<Layout> MakeLayouts(const std::string& dir) {
  std::vector<Layout> layouts;
  const std::string plain = dir + "/plain";
  InitRepoWithCommit(plain);
  std::filesystem::create_directories(plain + "/src/deep");
  layouts.push_back({"plain, from a subdirectory", plain + "/src/deep", plain, plain + "/.git"});

  Git(plain, {"worktree", "add", "-q", "-b", "linked", dir + "/linked"});
  layouts.push_back({"linked worktree", dir + "/linked", plain, plain + "/.git"});

  // The git directory elsewhere: its parent is no part of the repository.
  const std::string separate = dir + "/separate";
  std::filesystem::create_directories(dir + "/gitdirs");
  Git(dir, {"init", "-q", "--separate-git-dir", dir + "/gitdirs/separate.git", separate});
  CommitFile(separate, "README", "hello\n", "first");
  layouts.push_back({"separate git dir", separate, separate, dir + "/gitdirs/separate.git"});

  // A linked worktree of it: git cannot name the main worktree here.
  Git(separate, {"worktree", "add", "-q", "-b", "linked", dir + "/separate-linked"});
  layouts.push_back({"linked worktree of a separate git dir", dir + "/separate-linked", dir + "/separate-linked",
                     dir + "/gitdirs/separate.git"});

  const std::string super = dir + "/super";
  InitRepoWithCommit(super);
  Git(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", plain, "sub"});
  Git(super, {"commit", "-q", "-m", "add sub"});
  layouts.push_back({"submodule", super + "/sub", super + "/sub", super + "/.git/modules/sub"});

  Git(dir, {"clone", "-q", "--bare", plain, dir + "/bare.git"});
  Git(dir + "/bare.git", {"worktree", "add", "-q", "-b", "bare-linked", dir + "/bare-linked"});
  layouts.push_back(
      {"linked worktree of a bare repository", dir + "/bare-linked", dir + "/bare-linked", dir + "/bare.git"});
  return layouts;
}

// Every file and directory below `dir` that lies outside the given trees,
// with its size: what a test compares to prove nothing was written there.
inline std::map<std::string, uintmax_t> FilesOutside(const std::string& dir, const std::vector<std::string>& trees) {
  std::map<std::string, uintmax_t> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string path = it->path().string();
    bool inside = false;
    for (const auto& tree : trees) inside = inside || path == tree || path.starts_with(tree + "/");
    if (inside) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    files[path] = it->is_regular_file() ? it->file_size() : 0;
  }
  return files;
}

// A git lock file (its directories made as needed) as a git killed `age`
// ago left it; by default longer ago than any git time limit a test sets.
inline void LeaveLock(const std::string& path, std::chrono::seconds age = std::chrono::hours(1)) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, "");
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

// A fixture with a one-commit repository at <tmp>/repo.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override { head_ = InitRepoWithCommit(repo_); }
  TempDir tmp_;
  std::string repo_ = tmp_ / "repo";
  std::string head_;
};

// A command error of the invalid-input class (exit 30) with this message.
inline void ExpectInvalidInput(const Error& err, const std::string& message) {
  EXPECT_EQ(err.kind, ErrorKind::InvalidInput) << err.message;
  EXPECT_EQ(err.Shown(), message);
}

}  // namespace workspace::testing
