// Steps shared by the scheduler's end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// Runs SQL through the sqlite3 shell (to set up states no command makes),
// waiting for the write lock like the programs do.
inline void ExecSql(const std::string& db, const std::string& sql) {
  auto r = RunTool({"sqlite3", "-cmd", ".timeout 5000", db, sql});
  ASSERT_EQ(r.exit_code, 0) << sql << "\n" << r.out << r.err;
}

// A vantry command that must succeed.
inline void MustVantry(const std::string& db, const std::vector<std::string>& args) {
  auto r = Vantry(db, args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

// A fresh database that holds the run "r".
struct RunFixture {
  TempDir dir;
  std::string db = dir / "coord.db";
  RunFixture() { MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"}); }
};

}  // namespace e2e
