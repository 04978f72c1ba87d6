/*
 * Rewrites SQLite's "?" and "?NNN" parameters as PostgreSQL's "$N" in one pass from left to right.
 * Each round of the loop copies a quoted run, a comment or a single character unchanged, or
 * replaces one placeholder, and then moves on past it.
 */
#include "db/postgres/placeholders.h"

#include <algorithm>
#include <cctype>

namespace db {
namespace {

// The end of a quoted run that starts at `i` with `quote`; a doubled quote
// inside stands for itself. An unterminated run ends with the text.
size_t QuotedEnd(std::string_view sql, size_t i, char quote) {
  for (size_t j = i + 1; j < sql.size(); ++j) {
    if (sql[j] != quote) continue;
    // In 'it''s ?' the pair in the middle is stepped over as one, so the run goes on to the last
    // quote and its "?" stays as text.
    if (j + 1 < sql.size() && sql[j + 1] == quote) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return sql.size();
}

}  // namespace

NumberedSql NumberPlaceholders(std::string_view sql) {
  NumberedSql out;
  out.text.reserve(sql.size() + 16);
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    size_t end = i + 1;
    if (c == '\'' || c == '"') {
      end = QuotedEnd(sql, i, c);
    } else if (c == '-' && sql.substr(i, 2) == "--") {
      // Without a newline find gives npos, which min cuts down to the end of the text.
      end = std::min(sql.find('\n', i), sql.size());
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      size_t close = sql.find("*/", i + 2);
      end = close == std::string_view::npos ? sql.size() : close + 2;
    } else if (c == '?') {
      size_t digits = end;
      while (digits < sql.size() && isdigit(static_cast<unsigned char>(sql[digits]))) ++digits;
      int number = out.parameters + 1;
      if (digits > end) {
        // Reading at most six digits keeps number at 999999 or below, so it cannot overflow an
        // int.
        std::string_view given = sql.substr(end, std::min<size_t>(digits - end, 6));
        number = 0;
        for (char d : given) number = number * 10 + (d - '0');
      }
      // Keeping the highest number, not a count, is what makes "?2, ?" become "$2, $3" and two
      // uses of "?1" need one value.
      out.parameters = std::max(out.parameters, number);
      out.text += '$';
      out.text += std::to_string(number);
      i = digits;
      continue;
    }
    out.text.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace db
