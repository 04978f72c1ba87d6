#include "store/database_poller.h"

#include <memory>

namespace store {

int64_t DataVersion(db::Db& db) {
  auto stmt = db.Prepare("PRAGMA data_version");
  if (!stmt) return -1;
  auto version = stmt->One([](db::Row& r) { return r.Int(); });
  return version && *version ? **version : -1;
}

Poller DatabasePoller(db::Db& db, std::chrono::milliseconds interval) {
  const std::string path = db.FilePath();
  if (path.empty()) return Poller(interval, ChangeWatch());
  auto seen = std::make_shared<int64_t>(DataVersion(db));
  return Poller(interval, ChangeWatch(path + "-wal"), [&db, seen] {
    const int64_t now = DataVersion(db);
    const bool changed = now != *seen || now < 0;
    *seen = now;
    return changed;
  });
}

}  // namespace store
