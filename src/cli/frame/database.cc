#include "cli/frame/database.h"

#include "db/open.h"

namespace cli {

Result<db::Db> OpenDatabase(std::string_view db_path) {
  auto db = db::Open(db_path);
  if (!db) return Fail(db.error());
  if (auto st = db::ApplyMigrations(*db); !st) return Fail(st.error());  // the handle closes on return
  return db;
}

}  // namespace cli
