// What each page shows, read from the database in short read transactions
// through the store's own reads, so the board never writes or holds a lock
// an agent waits for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "store/inbox/inbox_store.h"
#include "store/inbox/thread_lease.h"
#include "store/vantry/run_graph.h"
#include "store/vantry/vantry_store.h"

namespace serve {

struct RunSummary {
  store::Run run;  // updated_at moves with every change to the run's tasks
  store::TaskCounts task_counts;
  std::vector<store::NeedsYouEntry> needs_you;  // oldest first
};
// The most recently changed runs first, at most `limit` of them.
Result<std::vector<RunSummary>> ReadRunSummaries(db::Db& db, int64_t limit);

struct RunBoard {
  store::Run run;
  std::vector<store::TaskBoardRow> rows;  // creation order
  store::RunGraph graph;
  std::map<std::string, std::vector<std::string>> paths;  // task id -> its write scope
  std::map<std::string, std::string> held;                // ready task id -> what its scope waits for
  std::map<std::string, std::vector<store::VerifyCommandState>> verify;  // task id -> its verify commands
  std::vector<store::NeedsYouEntry> needs_you;            // oldest first; stalled as `vantry stalled` judges it
  std::map<std::string, store::GivenAnswer> answers;      // blocked task id -> the answer it has not read
};
Result<RunBoard> ReadRunBoard(db::Db& db, std::string_view run_id);

struct ThreadPage {
  store::ThreadDetail detail;
  std::optional<store::ThreadLease> lease;
};
// `thread` as `inbox show --thread` takes it: a unique prefix is enough.
Result<ThreadPage> ReadThreadPage(db::Db& db, std::string_view thread);

}  // namespace serve
