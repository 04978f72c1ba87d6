/*
 * Tests the report path and the atomic file replacement. The path tests are a table of database
 * path, run ID and expected result. The file tests each work in a new temporary directory and
 * check the exact list of names left in it, so that a stray temporary file fails them.
 */
#include "cli/vantry/council_report_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace cli::vantry {
namespace {

namespace fs = std::filesystem;

// Covers databases inside and outside .agents, a bare file name, an empty path, a path that needs
// normalising, and run IDs that contain slashes or dots.
TEST(CouncilReportArtifactPath, BesideTheDatabaseAndNamedAfterTheRun) {
  struct Case {
    const char* db_path;
    const char* run_id;
    const char* want;
  };
  const Case cases[] = {
      {".agents/coord.db", "R1", ".vantry/reports/R1.md"},
      {"/srv/app/.agents/coord.db", "R1", "/srv/app/.vantry/reports/R1.md"},
      {"/tmp/x/coord.db", "R1", "/tmp/x/.vantry/reports/R1.md"},
      {"coord.db", "R1", ".vantry/reports/R1.md"},
      {"", "R1", ".vantry/reports/R1.md"},
      {"./data//coord.db", " team/alpha ", "data/.vantry/reports/team_alpha.md"},
      {"/coord.db", "R1", "/.vantry/reports/R1.md"},
      // The run ID never becomes more than one file name.
      {"/srv/coord.db", "../x", "/srv/.vantry/reports/.._x.md"},
      {"/srv/coord.db", "a/../../b", "/srv/.vantry/reports/a_.._.._b.md"},
      {"/srv/coord.db", "/etc/passwd", "/srv/.vantry/reports/_etc_passwd.md"},
      {"/srv/coord.db", "..", "/srv/.vantry/reports/...md"},
  };
  // The run ID is printed on a mismatch to tell the table rows apart.
  for (const auto& c : cases) EXPECT_EQ(CouncilReportArtifactPath(c.db_path, c.run_id), c.want) << c.run_id;
}

class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/council_report_file_test_XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so tmpl must be a writable array and is
    // copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Gives the owner full access again first, since remove_all cannot empty a directory it may
    // not write to.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string Read(const std::string& path) {
    // Binary mode, so that the bytes are compared as they were written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order. It does list dot files, so a leftover ".report_"
    // file would appear here.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

TEST_F(WriteFileAtomicallyTest, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/R1.md";
  // The long content comes first: had the second write reused the file without truncating it, the
  // tail of the 100000 bytes would still follow "short".
  ASSERT_TRUE(WriteFileAtomically(path, std::string(100000, 'a')));
  ASSERT_TRUE(WriteFileAtomically(path, "short\n"));
  EXPECT_EQ(Read(path), "short\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"R1.md"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is put back at once. The expected mode follows
  // from it: 022 leaves 0644, and 077 leaves 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(WriteFileAtomicallyTest, AFailureLeavesTheOldReportAndNoTemporaryFile) {
  std::string path = dir_ + "/R1.md";
  ASSERT_TRUE(WriteFileAtomically(path, "old\n"));
  // A directory where the report should go: the rename fails.
  fs::create_directory(dir_ + "/R2.md");
  // The temporary file is opened and written without trouble here, so this failure exercises the
  // removal after a failed rename.
  auto failed = WriteFileAtomically(dir_ + "/R2.md", "new\n");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("rename " + dir_ + "/R2.md: "), std::string::npos) << failed.error().message;
  EXPECT_EQ(Names(), (std::vector<std::string>{"R1.md", "R2.md"}));
  EXPECT_EQ(Read(path), "old\n");

  auto missing = WriteFileAtomically(dir_ + "/nowhere/R1.md", "x");
  ASSERT_FALSE(missing);
  // rfind from position 0 is a prefix test. The rest of the name is generated, so only the fixed
  // part of the temporary path is compared.
  EXPECT_EQ(missing.error().message.rfind("open " + dir_ + "/nowhere/.report_", 0), 0u) << missing.error().message;
}

}  // namespace
}  // namespace cli::vantry
