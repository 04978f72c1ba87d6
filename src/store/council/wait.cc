// Council wait and the council reads that tally and report share: the wait
// polls the reviewers' task statuses and reconciles the run in between, so
// that reviewers finishing through inbox become finished tasks.
#include "base/poll.h"
#include "base/strings.h"
#include "store/council/council_store.h"
#include "store/database_poller.h"
#include "store/reconnect.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"

namespace store {

namespace {

constexpr std::chrono::milliseconds kPollInterval{200};

}  // namespace

Result<CouncilRun> CouncilStore::GetCouncilRun(std::string_view run_id) {
  TRY_ASSIGN(auto stmt,
             db_.Prepare("SELECT " + std::string(kCouncilRunColumns) + " FROM council_runs WHERE run_id = ?"),
             "scan council run");
  stmt.BindAll(run_id);
  TRY_ASSIGN(auto run, stmt.One(ReadCouncilRun), "scan council run");
  if (!run) return Fail(KindError(ErrorKind::RunNotFound, "council run " + std::string(run_id) + " not found"));
  return std::move(*run);
}

Result<CouncilReviewerStatuses> CouncilStore::GetCouncilReviewerStatuses(std::string_view run_id) {
  TRY_ASSIGN(auto stmt,
             db_.Prepare("SELECT r.reviewer_role, r.task_id, t.status FROM council_reviewers r"
                         " JOIN tasks t ON t.run_id = r.run_id AND t.task_id = r.task_id"
                         " WHERE r.run_id = ? ORDER BY r.reviewer_role ASC"),
             "query council reviewer statuses");
  stmt.BindAll(run_id);
  CouncilReviewerStatuses out;
  out.all_complete = true;
  TRY_ASSIGN(out.reviewers, stmt.All([](db::Row& r) {
    CouncilReviewer reviewer;
    reviewer.reviewer_role = r.Text();
    reviewer.task_id = r.Text();
    reviewer.status = r.Text();
    return reviewer;
  }),
             "iterate council reviewer statuses");
  for (const auto& reviewer : out.reviewers) {
    if (!IsTerminalStatus(reviewer.status)) out.all_complete = false;
  }
  if (out.reviewers.empty())
    return Fail(KindError(ErrorKind::RunNotFound, "council reviewers for run " + std::string(run_id) + " not found"));
  return out;
}

Result<CouncilWaitResult> CouncilStore::WaitForCouncil(const Context& parent, const CouncilWaitInput& input) {
  std::string run_id(TrimSpace(input.run_id));
  if (run_id.empty()) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY(GetCouncilRun(run_id));
  Context ctx = parent.Within(input.timeout);

  // A time-out reports the latest statuses, read without the deadline.
  auto timed_out = [&]() {
    CouncilWaitResult r;
    r.run_id = run_id;
    if (auto statuses = GetCouncilReviewerStatuses(run_id); statuses)
      r.reviewer_statuses = std::move(statuses->reviewers);
    return r;
  };

  // As in the scheduler's wait: timed cycles reconcile, cycles woken by
  // another process's write reconcile only when that changes a task, and a
  // reconcile of our own is followed by a fresh look at the reviewers.
  VantryStore scheduler(db_);
  Poller poller = DatabasePoller(db_, kPollInterval);
  PollWake wake = PollWake::Timer;
  while (true) {
    auto step = [&]() -> Result<std::optional<CouncilWaitResult>> {
      auto statuses = GetCouncilReviewerStatuses(run_id);
      if (!statuses) {
        if (!IsDeadlineExceeded(ctx)) return Fail(statuses.error());
        CouncilWaitResult r;
        r.run_id = run_id;
        return r;
      }
      if (statuses->all_complete) {
        CouncilWaitResult r;
        r.woke = true;
        r.run_id = run_id;
        r.all_complete = true;
        r.reviewer_statuses = std::move(statuses->reviewers);
        return r;
      }

      using Step = VantryStore::WaitReconcile;
      TRY_ASSIGN(auto reconciled, scheduler.ReconcileForWait(ctx, run_id, wake, poller));
      if (reconciled == Step::TimedOut) return timed_out();
      if (reconciled == Step::Retry) return std::nullopt;
      if (reconciled == Step::Changed) {
        wake = PollWake::Change;  // look at the reviewers again before pausing
        return std::nullopt;
      }
      auto next = poller.Wait(ctx);
      if (!next) return timed_out();
      wake = *next;
      return std::nullopt;
    };
    auto stepped = step();
    if (stepped && *stepped) return std::move(**stepped);
    if (stepped) continue;
    // A connection to a server that broke is made again until the time-out.
    TRY_ASSIGN(const bool resumed, ResumeWaiting(db_, ctx, stepped.error(), poller, kPollInterval));
    if (!resumed) return timed_out();
    wake = PollWake::Timer;
  }
}

}  // namespace store
