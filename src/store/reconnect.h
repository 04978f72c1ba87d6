// Going on after the connection to a database server broke (the server
// restarted, a pooler dropped it): the waits reconnect until their own
// time-out, and a command of several transactions reconnects between them
// and goes on, so that what it reports covers the work before the break as
// well as after. A database file never breaks, so none of this runs there.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/poll.h"
#include "db/db.h"

namespace store {

// The pauses between tries to reach a server again: 100 ms, doubling up to
// 3 s, so a restart of a few seconds is noticed soon and a long outage
// costs a try every few seconds.
class ReconnectPause {
 public:
  std::chrono::milliseconds Next();

 private:
  std::chrono::milliseconds next_{100};
};

// Connects `db` again, at once and then after each pause, until a try
// succeeds; fails with the last try's error once `ctx` ends.
Status Reconnect(db::Db& db, const Context& ctx);

// For a waiting loop whose step failed with `e`: false when the wait's
// time is up (it ends with its time-out result, whatever the failure);
// `e` itself unless the connection broke; else true once connected again,
// with `poller` made anew for the new connection (`interval` its pause).
Result<bool> ResumeWaiting(db::Db& db, const Context& ctx, const Error& e, Poller& poller,
                           std::chrono::milliseconds interval);

// How long a step of a command of several transactions waits for the
// server to come back before the command gives up.
inline constexpr std::chrono::seconds kStepReconnectPatience{30};

// Which breaks a step may be run again after: only one that saved nothing
// (the connection broke before the commit), or also one whose commit may
// have been saved, for a step that is idempotent by construction (running
// it twice leaves what running it once does).
enum class StepRerun { IfNothingSaved, AlsoIfSaved };

// Runs `step` (a function returning a Result or Status: one transaction of
// a command of several) and, when the connection broke in a way `rerun`
// allows, reconnects and runs it again, for up to kStepReconnectPatience.
// Any other failure, and the break once the patience is spent, is the
// step's own.
template <class Step>
auto RunReconnecting(db::Db& db, StepRerun rerun, Step step) -> decltype(step()) {
  const Context patience = Context::Background().WithTimeout(kStepReconnectPatience);
  while (true) {
    auto result = step();
    if (result) return result;
    const Error& e = result.error();
    const bool again = e.Is(ErrorKind::ConnectionLost) ||
                       (rerun == StepRerun::AlsoIfSaved && e.Is(ErrorKind::OutcomeUnknown));
    if (!again || !Reconnect(db, patience)) return result;
  }
}

}  // namespace store
