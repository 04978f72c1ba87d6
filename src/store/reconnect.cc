/*
 * Tries a broken connection again until it is back or the context ends, and lets a waiting loop
 * carry on afterwards.
 */
#include "store/reconnect.h"

#include <algorithm>

#include "base/poll.h"
#include "store/database_poller.h"

namespace store {

std::chrono::milliseconds ReconnectPause::Next() {
  const auto pause = next_;
  // The pauses run 100, 200, 400, 800, 1600 and then 3000 ms, as 3200 is capped.
  next_ = std::min<std::chrono::milliseconds>(next_ * 2, std::chrono::seconds(3));
  return pause;
}

Status Reconnect(db::Db& db, const Context& ctx) {
  ReconnectPause pause;
  while (true) {
    auto st = db.Reconnect();
    if (st) return st;
    if (ctx.Done() || !WaitForNextPoll(ctx, pause.Next())) return st;
  }
}

Result<bool> ResumeWaiting(db::Db& db, const Context& ctx, const Error& e, Poller& poller,
                           std::chrono::milliseconds interval) {
  if (IsDeadlineExceeded(ctx)) return false;
  if (!ConnectionBroke(e)) return Fail(e);
  if (!Reconnect(db, ctx)) return false;
  poller = DatabasePoller(db, interval);
  return true;
}

}  // namespace store
