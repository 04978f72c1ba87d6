// Council wait and the council reads that tally and report share: the wait
// polls the reviewers' task statuses and reconciles the run in between, so
// that reviewers finishing through inbox become finished tasks.
#include "store/council_store.h"
#include "store/vantry_store.h"

namespace store {

namespace {

constexpr std::chrono::milliseconds kPollInterval{200};
// Shorter than the normal pause, so that a brief lock held by another connection does not cost a
// whole poll interval.
constexpr std::chrono::milliseconds kBusyRetry{25};

}  // namespace

Result<CouncilRun> CouncilStore::GetCouncilRun(std::string_view run_id) {
  auto stmt = db_.Prepare("SELECT " + std::string(kCouncilRunColumns) + " FROM council_runs WHERE run_id = ?");
  if (!stmt) return Fail(Wrap("scan council run", stmt.error()));
  stmt->BindAll(run_id);
  auto row = stmt->Step();
  if (!row) return Fail(Wrap("scan council run", row.error()));
  if (!*row) return Fail(SentinelErrorf(Sentinel::RunNotFound, "council run " + std::string(run_id) + " not found"));
  return ScanCouncilRun(*stmt);
}

Result<CouncilReviewerStatuses> CouncilStore::GetCouncilReviewerStatuses(std::string_view run_id) {
  // The inner join drops a reviewer whose task row does not exist, so such a reviewer neither
  // appears in the list nor holds back completion.
  auto stmt = db_.Prepare(
      "SELECT r.reviewer_role, r.task_id, t.status FROM council_reviewers r"
      " JOIN tasks t ON t.run_id = r.run_id AND t.task_id = r.task_id"
      " WHERE r.run_id = ? ORDER BY r.reviewer_role ASC");
  if (!stmt) return Fail(Wrap("query council reviewer statuses", stmt.error()));
  stmt->BindAll(run_id);
  CouncilReviewerStatuses out;
  // Starts true and is cleared by the first status that is not terminal. An empty list would leave
  // it true, which is why that case fails below instead of being returned as complete.
  out.all_complete = true;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(Wrap("iterate council reviewer statuses", row.error()));
    if (!*row) break;
    CouncilReviewer reviewer;
    reviewer.reviewer_role = stmt->Text(0);
    reviewer.task_id = stmt->Text(1);
    reviewer.status = stmt->Text(2);
    if (!isTerminalStatus(reviewer.status)) out.all_complete = false;
    out.reviewers.push_back(std::move(reviewer));
  }
  if (out.reviewers.empty())
    return Fail(
        SentinelErrorf(Sentinel::RunNotFound, "council reviewers for run " + std::string(run_id) + " not found"));
  return out;
}

Result<CouncilWaitResult> CouncilStore::WaitForCouncil(const Context& parent, const CouncilWaitInput& input) {
  std::string run_id(TrimSpace(input.run_id));
  if (run_id.empty()) return Fail(SentinelErrorf(Sentinel::InvalidInput, "run id is required"));
  if (auto run = GetCouncilRun(run_id); !run) return Fail(run.error());
  // A timeout of zero or less adds no deadline; the wait is then bounded only by the caller's
  // context.
  Context ctx = input.timeout.count() > 0 ? parent.WithTimeout(input.timeout) : parent;

  // A time-out reports the latest statuses, read without the deadline.
  auto timed_out = [&]() {
    CouncilWaitResult r;
    r.run_id = run_id;
    // A failed read is dropped here: the caller still gets a time-out result, with an empty list
    // of statuses.
    if (auto statuses = GetCouncilReviewerStatuses(run_id); statuses)
      r.reviewer_statuses = std::move(statuses->reviewers);
    return r;
  };

  VantryStore scheduler(db_);
  while (true) {
    auto statuses = GetCouncilReviewerStatuses(run_id);
    if (!statuses) {
      if (isDeadlineExceeded(ctx)) {
        CouncilWaitResult r;
        r.run_id = run_id;
        return r;
      }
      return Fail(statuses.error());
    }
    // Checked before the deadline, so a council that has finished is reported as complete even if
    // the time ran out meanwhile.
    if (statuses->all_complete) {
      CouncilWaitResult r;
      r.woke = true;
      r.run_id = run_id;
      r.all_complete = true;
      r.reviewer_statuses = std::move(statuses->reviewers);
      return r;
    }

    if (isDeadlineExceeded(ctx)) return timed_out();
    // Carries threads that ended in the inbox over to their tasks. The statuses above come from
    // the tasks, so the next round sees the change; without this call the loop could wait on
    // finished reviewers.
    auto reconciled = scheduler.ReconcileRun(run_id);
    if (!reconciled) {
      // A busy database is temporary and starts a new round; another error ends the wait unless
      // the deadline has passed.
      if (isSQLiteBusyError(reconciled.error())) {
        if (!waitForNextPoll(ctx, kBusyRetry)) return timed_out();
        continue;
      }
      if (isDeadlineExceeded(ctx)) return timed_out();
      return Fail(reconciled.error());
    }
    if (!waitForNextPoll(ctx, kPollInterval)) return timed_out();
  }
}

}  // namespace store
