/*
 * Checks where a council report is placed for a given database location and run ID, as a table of
 * inputs and exact expected paths. Only strings are compared; no file or directory is needed.
 */
#include "cli/vantry/council_report_file.h"

#include <gtest/gtest.h>

namespace cli::vantry {
namespace {

TEST(CouncilReportArtifactPath, BesideTheDatabaseAndNamedAfterTheRun) {
  struct Case {
    const char* db_path;
    const char* run_id;
    const char* want;
  };
  // For "./data//coord.db" and " team/alpha " the folder is normalised to "data", the ID is
  // trimmed and its slash becomes "_". An ID of ".." gains ".md" and ends as the plain file name
  // "...md".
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
  for (const auto& c : cases) EXPECT_EQ(CouncilReportArtifactPath(c.db_path, c.run_id), c.want) << c.run_id;
}

}  // namespace
}  // namespace cli::vantry
