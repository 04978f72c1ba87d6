#include "store/sql_text.h"

namespace store {

std::string Placeholders(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::string SortableTimeSql(std::string_view expr) {
  const std::string x(expr);
  // "YYYY-MM-DDTHH:MM:SS" then the fraction digits (after the '.', before the
  // 'Z'), right-padded to nine.
  return "(substr(" + x + ", 1, 19) || substr(rtrim(substr(" + x + ", 21), 'Z') || '000000000', 1, 9))";
}

std::string TimeBeforeSql(std::string_view column) {
  return SortableTimeSql(column) + " < (SELECT " + SortableTimeSql("bound") + " FROM (SELECT ? AS bound) AS given)";
}

std::string PriorityRankSql(std::string_view column) {
  return "CASE " + std::string(column) + " WHEN 'high' THEN 0 WHEN 'normal' THEN 1 ELSE 2 END";
}

}  // namespace store
