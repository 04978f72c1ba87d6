/*
 * Runs NumberPlaceholders over a table of SQL texts and compares both the rewritten text and the
 * highest parameter number. The cases mix bare and numbered placeholders with question marks
 * inside quotes and comments, an unterminated literal, and single minus signs that must not be
 * taken for a comment.
 */
#include "db/postgres/placeholders.h"

#include <gtest/gtest.h>

namespace db {
namespace {

TEST(NumberPlaceholdersTest, NumbersParametersOutsideLiteralsAndComments) {
  struct Case {
    std::string sql, want;
    int parameters;
  } cases[] = {
      {"SELECT 1", "SELECT 1", 0},
      {"SELECT ? , ?", "SELECT $1 , $2", 2},
      {"DELETE FROM t WHERE a = ?1 OR b = ?1", "DELETE FROM t WHERE a = $1 OR b = $1", 1},
      // A bare "?" takes the next number after the highest so far.
      {"SELECT ?2, ?, ?1", "SELECT $2, $3, $1", 3},
      {"SELECT '?', \"a?\", ? -- what?\n, ?", "SELECT '?', \"a?\", $1 -- what?\n, $2", 2},
      {"SELECT 'it''s ?', ? /* ? */ + ?", "SELECT 'it''s ?', $1 /* ? */ + $2", 2},
      {"SELECT x FROM t WHERE y IN (?,?,?)", "SELECT x FROM t WHERE y IN ($1,$2,$3)", 3},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
      {"SELECT a-?-b", "SELECT a-$1-b", 1},
  };
  for (const auto& c : cases) {
    // Names the SQL of the current case in a failure, since all cases share the same two checks.
    SCOPED_TRACE(c.sql);
    auto numbered = NumberPlaceholders(c.sql);
    EXPECT_EQ(numbered.text, c.want);
    EXPECT_EQ(numbered.parameters, c.parameters);
  }
}

}  // namespace
}  // namespace db
