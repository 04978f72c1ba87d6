/*
 * Checks three small helpers: the placeholder list for counts around zero and above, the default
 * id that keeps a given one, and the test for finished statuses.
 */
#include "store/sql_text.h"

#include <gtest/gtest.h>

#include "base/ids.h"
#include "store/vocabulary.h"

namespace store {
namespace {

TEST(Helpers, PlaceholdersAndTerminalStatuses) {
  EXPECT_EQ(Placeholders(0), "");
  EXPECT_EQ(Placeholders(-1), "");
  EXPECT_EQ(Placeholders(1), "?");
  EXPECT_EQ(Placeholders(3), "?,?,?");
  EXPECT_EQ(DefaultId("given", "thr"), "given");
  EXPECT_EQ(DefaultId("", "thr").substr(0, 4), "thr_");
  EXPECT_TRUE(IsTerminalStatus("done"));
  EXPECT_TRUE(IsTerminalStatus("cancelled"));
  EXPECT_FALSE(IsTerminalStatus("blocked"));
}

}  // namespace
}  // namespace store
