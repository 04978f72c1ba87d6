/*
 * Watches the database from one background thread and publishes a State, a generation number and a
 * reconnecting flag, to waiting threads. Follow is the thread's loop: it bumps the generation on a
 * change and rebuilds its connection when that breaks. The mutex guards the state and the stop
 * flag, and the condition variable announces changes to either.
 */
#include "serve/change_feed.h"

#include "db/open.h"
#include "store/database_poller.h"
#include "store/reconnect.h"

namespace serve {

Result<std::unique_ptr<ChangeFeed>> ChangeFeed::Start(const std::string& db_target, std::chrono::milliseconds fallback) {
  TRY_ASSIGN(auto db, db::OpenDatabase(db_target, "vantry"), "open database for change notification");
  std::unique_ptr<ChangeFeed> feed(new ChangeFeed(std::move(db), fallback));
  feed->thread_ = std::thread([f = feed.get()] { f->Follow(); });
  return feed;
}

ChangeFeed::ChangeFeed(db::Db db, std::chrono::milliseconds fallback) : db_(std::move(db)), fallback_(fallback) {
  // Starting from the clock keeps numbers rising across restarts: a feed started at 1000000 ms and
  // bumped 50 times ends at 1000050, and one started 5 seconds later begins at 1005000.
  state_.generation = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

ChangeFeed::~ChangeFeed() {
  Stop();
  // Stop does not interrupt poller.Wait, so this join lasts until that wait returns.
  if (thread_.joinable()) thread_.join();
}

void ChangeFeed::Follow() {
  Poller poller = store::DatabasePoller(db_, fallback_);
  int64_t seen = db_.connection().ChangeCounter();
  while (!stopped()) {
    if (db_.Broken()) {
      MarkReconnecting();
      if (!Reconnect()) return;
      poller = store::DatabasePoller(db_, fallback_);
      seen = db_.connection().ChangeCounter();
      // Commits made during the outage went unseen, so one change is assumed; this also clears the
      // reconnecting flag.
      Bump();
      continue;
    }
    auto wake = poller.Wait(Context::Background());
    if (stopped()) return;
    // The poller confirms a notification before it wakes us; a timed wake
    // (the fallback where there are no notifications) is confirmed here, so
    // an idle database sends the pages nothing. A connection that broke
    // wakes the poller too, and is no change.
    const int64_t now = db_.connection().ChangeCounter();
    if (db_.Broken()) continue;
    const bool moved = now != seen;
    seen = now;
    if ((wake && *wake == PollWake::Change) || moved) Bump();
  }
}

bool ChangeFeed::Reconnect() {
  store::ReconnectPause pause;
  while (!db_.Reconnect()) {
    std::unique_lock lock(mutex_);
    // Stop cuts the pause short, and false then ends Follow.
    if (changed_.wait_for(lock, pause.Next(), [&] { return stopping_; })) return false;
  }
  return true;
}

void ChangeFeed::Bump() {
  {
    std::lock_guard lock(mutex_);
    ++state_.generation;
    state_.reconnecting = false;
  }
  changed_.notify_all();
}

void ChangeFeed::MarkReconnecting() {
  {
    std::lock_guard lock(mutex_);
    if (state_.reconnecting) return;
    state_.reconnecting = true;
  }
  changed_.notify_all();
}

ChangeFeed::State ChangeFeed::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ChangeFeed::State ChangeFeed::WaitForChange(const State& seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns at once if the state already differs from seen. After a timeout the result equals
  // seen.
  changed_.wait_for(lock, timeout, [&] { return state_ != seen || stopping_; });
  return state_;
}

void ChangeFeed::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

bool ChangeFeed::stopped() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

}  // namespace serve
