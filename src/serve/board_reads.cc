/*
 * Collects what the run list, the run page and the thread page show, each into one struct. The
 * list and the thread page do their reads inside one transaction, while the run page lets each
 * store call stand alone. The first read that fails ends the function with its error, so a caller
 * never gets a half-filled page.
 */
#include "serve/board_reads.h"

#include "store/vantry/board.h"
#include "store/vantry/run_status.h"

namespace serve {

Result<std::vector<RunSummary>> ReadRunSummaries(db::Db& db, int64_t limit) {
  TRY_ASSIGN(auto tx, db::Tx::Begin(db, db::TxKind::Deferred), "begin run list transaction");
  store::VantryStore vs(db);
  TRY_ASSIGN(const Time now, db.Now());
  TRY_ASSIGN(auto runs, vs.ListRuns(limit));
  TRY_ASSIGN(auto needs, store::SelectNeedsYou(db, "", now));
  std::map<std::string, std::vector<store::NeedsYouEntry>> by_run;
  // Grouping keeps the order of the entries within each run.
  for (auto& e : needs) by_run[e.run_id].push_back(std::move(e));
  std::vector<RunSummary> out;
  out.reserve(runs.size());
  for (auto& run : runs) {
    TRY_ASSIGN(auto counts, store::CollectTaskCounts(db, run.run_id));
    // Must come before the next line, which moves run and with it the key. A run with no entries
    // gets an empty list.
    auto entries = std::move(by_run[run.run_id]);
    out.push_back({std::move(run), std::move(counts), std::move(entries)});
  }
  TRY(tx.Commit(), "commit run list transaction");
  return out;
}

Result<RunBoard> ReadRunBoard(db::Db& db, std::string_view run_id) {
  // Each read below is a read transaction of its own; a commit between them
  // shows on the next refresh, which that commit triggers.
  store::VantryStore vs(db);
  RunBoard board;
  TRY_ASSIGN(board.rows, vs.ListTaskBoard(run_id));
  TRY_ASSIGN(board.run, vs.GetRun(run_id));
  TRY_ASSIGN(board.graph, vs.GetRunGraph(run_id));
  TRY_ASSIGN(board.needs_you, vs.ListNeedsYou(run_id));
  TRY_ASSIGN(board.answers, store::SelectGivenAnswers(db, run_id));
  TRY_ASSIGN(board.verify, store::SelectVerifyStates(db, run_id, ""));
  TRY_ASSIGN(board.paths, store::ReadRunTaskPaths(db, run_id));
  // Holds come from write scopes, so a run without paths skips loading them. Tasks that are not
  // ready get no entry in held.
  if (!board.paths.empty()) {
    TRY_ASSIGN(auto holds, store::ScopeHolds::Load(db, run_id));
    for (const auto& row : board.rows)
      if (row.task.status == "ready")
        if (auto hold = holds.HoldOn(row.task.task_id)) board.held[row.task.task_id] = store::ScopeHoldText(*hold);
  }
  return board;
}

Result<ThreadPage> ReadThreadPage(db::Db& db, std::string_view thread) {
  TRY_ASSIGN(auto tx, db::Tx::Begin(db, db::TxKind::Deferred), "begin thread page transaction");
  store::InboxStore inbox(db);
  // A prefix is resolved once, so both reads below use the same full id.
  TRY_ASSIGN(auto thread_id, inbox.ResolveThreadId(thread));
  ThreadPage page;
  TRY_ASSIGN(page.detail, inbox.GetThreadForAgent(thread_id, "", store::MarkRead::No));
  TRY_ASSIGN(page.lease, store::ReadThreadLease(db, thread_id));
  TRY(tx.Commit(), "commit thread page transaction");
  return page;
}

}  // namespace serve
