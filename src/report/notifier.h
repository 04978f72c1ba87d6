// The notifier's core, shared by `vantry notify` and any loop that tells a
// person what waits for them: decide what is new since the notifier's
// cursor (the needs-you entries and a run that finished), keep it in the
// database, and hand each thing to a shell command as one JSON object on its
// standard input. A command that fails is tried again after a pause that
// grows with each failure, while the other things go on being sent; after
// its last try a thing is given up and said so.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "base/error.h"
#include "base/poll.h"
#include "db/db.h"

namespace report {

struct NotifierOptions {
  std::string name;     // the cursor's and the outbox's owner; a restart under the same name resumes
  std::string run_id;   // empty: every run, from now on
  std::string command;  // run with `sh -c` in the current directory
  std::string board_url;
  std::set<std::string, std::less<>> kinds;
  bool follow = false;  // keep going after the run is done
  std::chrono::milliseconds poll{1000};
  std::chrono::seconds command_limit{60};
  int64_t max_tries = 10;
};

// The pause after `failed_tries` failures: 1 s, 2 s, 4 s, ... at most 5 min.
std::chrono::seconds RetryPause(int64_t failed_tries);

struct NotifierTotals {
  int64_t sent = 0, failed_tries = 0, given_up = 0;
  int64_t cursor = 0;
};

class Notifier {
 public:
  // `log` gets one line per delivery and per failure.
  Notifier(db::Db& db, NotifierOptions options, std::ostream& log)
      : db_(db), options_(std::move(options)), log_(log) {}

  // One round: decide, then send what is due. True when the run followed is
  // done (or cancelled) and nothing of it is left to send; never with
  // `follow` or for every run.
  Result<bool> Round();
  // Rounds until Round says the run is finished, `poll` apart; a busy
  // database is waited out as a pause.
  Status Run(const Context& ctx);

  // For a loop that decides for itself what to tell (vantry drive): keep a
  // thing to send, once for ever under its key (true when it is new), and
  // send at most `limit` of what is due, each try within `command_limit`,
  // starting no command once `budget` has passed.
  Result<bool> Keep(const std::string& event_key, std::string_view kind, const std::string& body_json);
  Status Deliver(int64_t limit, std::chrono::milliseconds budget = std::chrono::milliseconds::max());
  // Things kept and neither sent nor given up.
  Result<int64_t> Undelivered();

  const NotifierTotals& totals() const { return totals_; }

 private:

  db::Db& db_;
  NotifierOptions options_;
  std::ostream& log_;
  NotifierTotals totals_;
};

}  // namespace report
