// Commits of other processes, as one number that grows: a single thread
// waits on the database's change notification (store::DatabasePoller, the
// one the waits use) and moves the number on each commit; every event
// stream of the board waits for it to move. The feed holds one connection
// and never a transaction, so it costs agents nothing. When that connection
// to a server breaks, the feed says it is reconnecting, tries again with a
// growing pause (store::ReconnectPause) and, once back, moves the number:
// whatever changed while it was away, the pages read again.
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
  // What the pages are told: the number, and whether the feed is without
  // its database for now.
  struct State {
    uint64_t generation = 0;
    bool reconnecting = false;
    bool operator==(const State&) const = default;
  };

  // `fallback` is the timed poll for where notifications cannot be had.
  static Result<std::unique_ptr<ChangeFeed>> Start(const std::string& db_target, std::chrono::milliseconds fallback);
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // The generation starts at the feed's start time in milliseconds, so a
  // page drawn by an earlier board never takes a later board's number for
  // its own.
  State state() const;
  uint64_t generation() const { return state().generation; }
  // The state once it differs from `seen`, or when `timeout` has passed or
  // the feed stops, whichever comes first.
  State WaitForChange(const State& seen, std::chrono::milliseconds timeout);
  // Wakes every waiter; the feed's thread ends at its next wake.
  void Stop();
  bool stopped() const;

 private:
  ChangeFeed(db::Db db, std::chrono::milliseconds fallback);
  void Follow();
  // Connects again, pausing between tries; false when the feed stops first.
  bool Reconnect();
  // Moves the generation on: news from a database the feed follows again.
  void Bump();
  // Tells the pages the feed lost its database (once, however long).
  void MarkReconnecting();

  db::Db db_;
  std::chrono::milliseconds fallback_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace serve
