/*
 * Leaves the making of the timed poll to the database's own connection.
 */
#include "store/database_poller.h"

namespace store {

Poller DatabasePoller(db::Db& db, std::chrono::milliseconds interval) {
  return db.connection().NewPoller(interval);
}

}  // namespace store
