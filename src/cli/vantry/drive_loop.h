// The leader's loop of `vantry drive`: dispatch what is ready to a free
// runner, wait on the run's events, land done results beside the loop,
// retry what failed, rescue what stalled, answer questions or hand them to a
// person, until every task has landed (or, with --until idle, until nothing
// can move without a person).
//
// Every change the loop makes is one of the programs' own commands, run as
// a child process with its usual guarantees; the loop itself keeps nothing
// that matters in memory, so a drive killed at any moment and started again
// picks up from the database.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/frame/command.h"
#include "cli/vantry/drive_runners.h"
#include "db/db.h"

namespace cli::vantry {

struct DriveOptions {
  std::string run_id;
  std::vector<WorkerPool> pools;  // empty: no local runners
  std::string exec;               // the agent command of the local runners
  std::string check;              // land's --check, empty for none
  int64_t batch = 0;              // land's --batch, 0 for its default
  int64_t max_attempts = 3;       // attempts of a task in all
  std::string notify;             // a person's notifier, empty for none
  std::string answer_exec;        // a command that answers questions, empty for none
  bool until_idle = false;
  int64_t lease_seconds = 0;      // the runners' lease, 0 for inbox work's default
  std::string db_target;          // the database the children open
};

// Runs the loop; 0 when every task has landed (or is done, for work that is
// not code), 10 when it stopped idle with work waiting for a person.
Result<int> Drive(Invocation& inv, db::Db& db, const DriveOptions& options);

}  // namespace cli::vantry
