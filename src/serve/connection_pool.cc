#include "serve/connection_pool.h"

#include "db/open.h"

namespace serve {

ConnectionPool::Lease::~Lease() {
  if (pool_) pool_->Return(std::move(db_));
}

Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      db::Db db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(db));
    }
  }
  TRY_ASSIGN(auto db, db::OpenDatabase(path_, "vantry"), "open database");
  return Lease(*this, std::move(db));
}

// A broken connection is never handed out again; the idle ones were most
// likely opened to the same server before it went away, so they go too
// (each would fail one request before it showed).
void ConnectionPool::Return(db::Db db) {
  std::vector<db::Db> dropped;
  std::lock_guard lock(mutex_);
  if (db.Broken()) {
    dropped.swap(idle_);
    return;
  }
  if (idle_.size() < keep_) idle_.push_back(std::move(db));
}

}  // namespace serve
