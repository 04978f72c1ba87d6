// Database connections for the request threads: one connection serves one
// request at a time, and up to `keep` idle ones wait for the next request,
// so a page costs no open of the database once the board is warm. A
// connection that broke is dropped, never reused.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace serve {

class ConnectionPool {
 public:
  ConnectionPool(std::string path, size_t keep) : path_(std::move(path)), keep_(keep) {}

  // A connection for the life of the object; back to the pool after.
  class Lease {
   public:
    Lease(ConnectionPool& pool, db::Db db) : pool_(&pool), db_(std::move(db)) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), db_(std::move(o.db_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    db::Db& db() { return db_; }

   private:
    ConnectionPool* pool_;
    db::Db db_;
  };

  Result<Lease> Acquire();

 private:
  void Return(db::Db db);

  std::string path_;
  size_t keep_;
  std::mutex mutex_;
  std::vector<db::Db> idle_;
};

}  // namespace serve
