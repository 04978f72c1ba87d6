/*
 * Runs the file helpers against a real file system and checks contents, modes, error texts and
 * leftover files. The MakeDirs and ReadFile tests use TempDir, while the WriteFileAtomically tests
 * share a fixture that makes and removes a directory for each test. Several failures are forced by
 * the layout on disk, such as a directory standing where a file should go.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace {

using test_support::TempDir;

TEST(Paths, MakeDirsCreatesAncestorsWithTheMode) {
  TempDir tmp;
  // The umask would otherwise strip bits from the requested mode. It belongs to the whole process,
  // so it is restored before the first ASSERT, which could leave the test early.
  mode_t old = umask(0);
  auto made = MakeDirs(tmp / "a/b/c", 0755);
  umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat((tmp / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  EXPECT_TRUE(MakeDirs(tmp / "a/b", 0755).has_value());  // already there
  test_support::WriteFile(tmp / "file", "");
  // stat on "file/sub" fails with ENOTDIR, so MakeDirs walks up one level, finds the plain file
  // and names it in the error.
  auto blocked = MakeDirs(tmp / "file/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(Files, MakeDirsRefusesAPathTooLongForTheSystemWithoutWalkingIt) {
  std::string deep;
  // About 60,000 bytes, far past PATH_MAX, so the length check refuses it before any stat. The
  // message shortens the path to 120 bytes and "...", which is why the expected ending begins with
  // dots.
  for (int i = 0; i < 30000; ++i) deep += "b/";
  auto made = MakeDirs("/nonexistent-root/" + deep, 0755);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message.ends_with("...: file name too long")) << made.error().message;
  // One component longer than a file name may be.
  TempDir tmp;
  // The whole path is short enough here, so the refusal comes from stat, whose ENAMETOOLONG ends
  // the upward walk at once.
  auto long_name = MakeDirs(tmp / std::string(300, 'n') + "/x", 0755);
  ASSERT_FALSE(long_name.has_value());
  EXPECT_TRUE(long_name.error().message.ends_with(": file name too long")) << long_name.error().message;
}

TEST(Files, ReadFileStopsOneBytePastTheLimit) {
  TempDir tmp;
  test_support::WriteFile(tmp / "ten", "0123456789");
  EXPECT_EQ(*ReadFile(tmp / "ten", 10), "0123456789");
  auto over = ReadFile(tmp / "ten", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::InvalidInput);
  // This device never reaches an end, so the test finishes only if reading stops by itself: one
  // read asks for 1001 bytes and the size check then fails.
  auto endless = ReadFile("/dev/zero", 1000);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message, "/dev/zero is larger than 1000 bytes");
  auto missing = ReadFile(tmp / "missing", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + (tmp / "missing") + ": no such file or directory");
  EXPECT_EQ(*ReadFileIfPresent(tmp / "missing", 10), "");
}

namespace fs = std::filesystem;

class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/write_file_atomically_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Gives the owner full access again, so that a directory left restricted can still be emptied
    // and removed.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sorted because directory iteration has no fixed order. Names starting with a dot are listed
  // too, so a leftover temporary file would show up.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

TEST_F(WriteFileAtomicallyTest, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/R1.md";
  ASSERT_TRUE(WriteFileAtomically(path, std::string(100000, 'a')));
  // Much shorter than the first content, so an overwrite in place without truncation would leave a
  // tail of "a" behind.
  ASSERT_TRUE(WriteFileAtomically(path, "short\n"));
  EXPECT_EQ(Read(path), "short\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"R1.md"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(WriteFileAtomicallyTest, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  std::string path = dir_ + "/R1.md";
  ASSERT_TRUE(WriteFileAtomically(path, "old\n"));
  // A directory where the file should go: the rename fails.
  fs::create_directory(dir_ + "/R2.md");
  // The temporary file is already complete when the rename fails, so the listing below proves that
  // the late failure path unlinks it.
  auto failed = WriteFileAtomically(dir_ + "/R2.md", "new\n");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("rename " + dir_ + "/R2.md: "), std::string::npos) << failed.error().message;
  EXPECT_EQ(Names(), (std::vector<std::string>{"R1.md", "R2.md"}));
  EXPECT_EQ(Read(path), "old\n");

  auto missing = WriteFileAtomically(dir_ + "/nowhere/R1.md", "x");
  ASSERT_FALSE(missing);
  // The temporary name ends in a random identifier, so only the text up to its prefix can be
  // compared.
  EXPECT_EQ(missing.error().message.rfind("open " + dir_ + "/nowhere/.tmp_", 0), 0u) << missing.error().message;
}

TEST_F(WriteFileAtomicallyTest, TakesTheModeItIsGiven) {
  std::string path = dir_ + "/hook";
  ASSERT_TRUE(WriteFileAtomically(path, "#!/bin/sh\n", 0755));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

}  // namespace
