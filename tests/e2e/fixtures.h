// Fixtures shared by the end-to-end tests of the scheduler: a vantry command
// that must succeed and a fresh database with a run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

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
