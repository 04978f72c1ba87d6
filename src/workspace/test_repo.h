// Test support: real git repositories in temporary directories.
// Setup commands run through RunGit itself, with a fixed identity and without
// signing, so the tests do not depend on the user's git configuration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A repository at `dir` with one commit of README; returns the commit id.
inline std::string InitRepoWithCommit(const std::string& dir) {
  std::filesystem::create_directories(dir);
  Git(dir, {"init", "-q"});
  WriteFile(dir + "/README", "hello\n");
  Git(dir, {"add", "README"});
  Git(dir, {"commit", "-q", "-m", "first"});
  return Git(dir, {"rev-parse", "HEAD"});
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
