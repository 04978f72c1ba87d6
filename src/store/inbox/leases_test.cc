#include <gtest/gtest.h>

#include "base/time.h"
#include "db/sqlite.h"
#include "store/sql_text.h"

namespace store {
namespace {

// Stored times drop trailing fraction zeros, so raw text comparison misorders
// times within one second; the sortable form must order them as times.
TEST(SortableTime, OrdersStoredTimesAsTimes) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
  db::Db db(h);
  auto stmt = db.Prepare("SELECT (SELECT " + SortableTimeSql("a") + " FROM (SELECT ? AS a)) < (SELECT " +
                         SortableTimeSql("b") + " FROM (SELECT ? AS b))");
  ASSERT_TRUE(stmt) << stmt.error().message;
  auto before = [&](const Time& a, const Time& b) {
    stmt->Reset();
    stmt->BindAll(FormatTime(a), FormatTime(b));
    auto row = stmt->Step();
    EXPECT_TRUE(row && *row);
    return stmt->Int(0) == 1;
  };
  const Time base = ParseTime("2026-03-19T08:45:05Z");
  const std::vector<std::pair<Time, Time>> ordered = {
      {base, Time{base.seconds, 500000000}},                          // "...05Z" < "...05.5Z"
      {Time{base.seconds, 50000000}, Time{base.seconds, 500000000}},  // ".05" < ".5"
      {Time{base.seconds, 1}, Time{base.seconds, 10}},
      {Time{base.seconds, 999999999}, base.AddSeconds(1)},
      {ParseTime("0999-12-31T23:59:59.9Z"), ParseTime("2026-01-01T00:00:00Z")},
      {base, ParseTime("9999-12-31T23:59:59.999999999Z")},
  };
  for (const auto& [a, b] : ordered) {
    EXPECT_TRUE(before(a, b)) << FormatTime(a) << " < " << FormatTime(b);
    EXPECT_FALSE(before(b, a)) << FormatTime(b) << " < " << FormatTime(a);
    EXPECT_FALSE(before(a, a)) << FormatTime(a);
  }
}

}  // namespace
}  // namespace store
