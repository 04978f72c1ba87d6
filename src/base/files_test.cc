/*
 * Runs the file helpers against a temporary directory and a few system paths, checking the exact
 * error texts as well as the results.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/test_support.h"

namespace {

using test_support::TempDir;

TEST(Paths, MakeDirsCreatesAncestorsWithTheMode) {
  TempDir tmp;
  // The umask would strip bits from the mode given to mkdir. It belongs to the whole process, so
  // it is put back before an assertion can leave the test.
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
  // Looking up "file/sub" fails with ENOTDIR, so MakeDirs walks up one step and names the file
  // itself.
  auto blocked = MakeDirs(tmp / "file/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(Files, MakeDirsRefusesAPathTooLongForTheSystemWithoutWalkingIt) {
  // These 60000 bytes exceed PATH_MAX, so MakeDirs refuses before its first stat; the "..." is the
  // message cutting the path at 120 bytes.
  std::string deep;
  for (int i = 0; i < 30000; ++i) deep += "b/";
  auto made = MakeDirs("/nonexistent-root/" + deep, 0755);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message.ends_with("...: file name too long")) << made.error().message;
  // One component longer than a file name may be.
  TempDir tmp;
  // Here the whole path is short enough, and the refusal comes from the system for the 300-byte
  // name.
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
  // This device never ends, so the call returns only because reading stops at byte 1001.
  auto endless = ReadFile("/dev/zero", 1000);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message, "/dev/zero is larger than 1000 bytes");
  auto missing = ReadFile(tmp / "missing", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + (tmp / "missing") + ": no such file or directory");
  EXPECT_EQ(*ReadFileIfPresent(tmp / "missing", 10), "");
}

}  // namespace
