#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/test_support.h"

namespace {

using test_support::TempDir;

TEST(Paths, MakeDirsCreatesAncestorsWithTheMode) {
  TempDir tmp;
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
  auto blocked = MakeDirs(tmp / "file/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "mkdir " + (tmp / "file") + ": not a directory");
}

}  // namespace
