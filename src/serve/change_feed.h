// Commits of other processes, as one number that grows: a single thread
// waits on the database's change notification (store::DatabasePoller, the
// one the waits use) and moves the number on each commit; every event
// stream of the board waits for it to move. The feed holds one connection
// and never a transaction, so it costs agents nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "db/db.h"

namespace serve {

class ChangeFeed {
 public:
  // `fallback` is the timed poll for where notifications cannot be had.
  static Result<std::unique_ptr<ChangeFeed>> Start(const std::string& db_target, std::chrono::milliseconds fallback);
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Starts at the feed's start time in milliseconds, so a page drawn by an
  // earlier board never takes a later board's number for its own.
  uint64_t generation() const;
  // The generation once it differs from `seen`, or when `timeout` has passed
  // or the feed stops, whichever comes first.
  uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout);
  // Wakes every waiter; the feed's thread ends at its next wake.
  void Stop();
  bool stopped() const;

 private:
  ChangeFeed(db::Db db, std::chrono::milliseconds fallback);
  void Follow();
  void Bump();

  db::Db db_;
  std::chrono::milliseconds fallback_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace serve
