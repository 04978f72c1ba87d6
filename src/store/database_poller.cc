#include "store/database_poller.h"

namespace store {

int64_t DataVersion(db::Db& db) { return db.connection().ChangeCounter(); }

Poller DatabasePoller(db::Db& db, std::chrono::milliseconds interval) {
  return db.connection().NewPoller(interval);
}

}  // namespace store
