// The store writes one SQL text for both engines, with SQLite's positional
// parameters: "?" (the next number after the highest so far) and "?NNN".
// PostgreSQL numbers them "$1", "$2", ...; the text is rewritten once, when
// a statement is prepared, leaving string literals, quoted identifiers and
// comments as they are.
#pragma once

#include <string>
#include <string_view>

namespace db {

struct NumberedSql {
  std::string text;
  int parameters = 0;  // the highest number used
};

NumberedSql NumberPlaceholders(std::string_view sql);

}  // namespace db
