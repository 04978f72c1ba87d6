// Database targets: what --db, $COORD_DB or the search from the working
// directory name as a command's database, either a SQLite file path or a
// PostgreSQL connection URI. Wherever a target is printed or kept (where,
// init, error messages, the dispatch payload) it is the shown form, so a
// password given in a URI goes nowhere but to the server.
#pragma once

#include <string>
#include <string_view>

namespace db {

// A target that begins with "postgres://" or "postgresql://" is a
// PostgreSQL connection URI; any other is a SQLite file path.
bool IsServerLocation(std::string_view target);

// The target as a person may be shown it: a URI without its password (in
// the user part or a "password" parameter), the user name kept; a file path
// as it is.
std::string ShownTarget(std::string_view target);

}  // namespace db
