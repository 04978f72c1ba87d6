// Every command opens the database itself: the file, its directory and the
// full schema are created when missing.
#pragma once

#include <string_view>

#include "db/sqlite.h"

namespace cli {

Result<db::Db> OpenDatabase(std::string_view db_path);
inline Result<db::Db> openInboxDB(std::string_view db_path) { return OpenDatabase(db_path); }
inline Result<db::Db> openVantryDB(std::string_view db_path) { return OpenDatabase(db_path); }

}  // namespace cli
