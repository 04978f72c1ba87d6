// Test support: temporary directories and real git repositories in them.
// Setup commands run through runGit itself, with a fixed identity and without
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

#include "protocol/cli_error.h"
#include "store/primitives.h"
#include "workspace/git.h"

namespace workspace::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "workspace-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    char resolved[PATH_MAX];
    // Canonical, as git reports paths with symbolic links resolved.
    path_ = realpath(pattern.c_str(), resolved) != nullptr ? resolved : pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Runs git in `dir` and fails the test when it fails; returns the output trimmed.
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> full{"-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = runGit(dir, full);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? std::string(store::TrimSpace(*out)) : std::string();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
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

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
  ASSERT_NE(err.cli, nullptr) << err.message;
  EXPECT_EQ(err.cli->code, "invalid_input");
  EXPECT_EQ(err.cli->exit_code, 30);
  EXPECT_EQ(err.cli->message, message);
}

}  // namespace workspace::testing
