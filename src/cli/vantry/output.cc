/*
 * Turns a run's stored state into command output, and holds steps that several commands take
 * before or while they change a run. EmitRunOverview refreshes and reads the overview once, builds
 * the data and plain text from it, and leaves the layout for a person to RunView or StatusView,
 * which share a heading and a counts line. ReconcileFirst belongs ahead of any read of a task's
 * status that a command acts on, since it may change that status.
 */
#include "cli/vantry/output.h"

#include <memory>

#include "cli/frame/table.h"
#include "cli/frame/terminal.h"
#include "protocol/to_json.h"
#include "workspace/attempt_result.h"

namespace cli::vantry {
namespace {

// Counts of 2 done and 1 ready give "2 done, 1 ready", in the order the counts iterate. The
// separator goes in only once something has been written.
std::string CountsLine(const store::TaskCounts& counts) {
  std::string out;
  for (const auto& [status, n] : counts) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + status;
  return out.empty() ? "no tasks" : out;
}

// Stored text is made terminal safe before it is painted; the other way round, the colour codes
// would pass through the same filter.
std::string RunHeading(const Style& style, const store::Run& run) {
  return style.Paint("run " + TerminalSafe(run.run_id), Colour::Bold) + "  " +
         style.Paint(run.status, StatusColour(run.status)) + "  " + TerminalSafe(run.goal) + "\n";
}

// `run show` for a person: the run's fields and its task counts.
std::string RunView(const Invocation& inv, const store::RunOverview& overview) {
  const Style style = inv.OutputStyle();
  // Read once, so both ages in the view are measured from the same moment.
  const Time now = NowUtc();
  const auto& run = overview.run;
  std::string out = RunHeading(style, run);
  Table fields({"FIELD", "VALUE"});
  if (!run.summary.empty()) fields.AddRow({"summary", run.summary});
  fields.AddRow({"created", RelativeTime(run.created_at, now) + " (" + FormatTime(run.created_at) + ")"});
  fields.AddRow({"updated", RelativeTime(run.updated_at, now) + " (" + FormatTime(run.updated_at) + ")"});
  fields.AddRow({"tasks", CountsLine(overview.task_counts)});
  out += fields.Render(style, inv.terminal().columns);
  // Without tasks the "tasks" row above already says so, and a table of headings alone is left
  // out.
  if (!overview.task_counts.empty()) {
    Table counts({"STATUS", "TASKS"});
    for (const auto& [status, n] : overview.task_counts)
      counts.AddRow({Cell(status, StatusColour(status)), std::to_string(n)});
    out += std::string("\n") + counts.Render(style, inv.terminal().columns);
  }
  return out;
}


// `status` for a person: every task with its owner, attempt, age and lease.
std::string StatusView(const Invocation& inv, const store::RunOverview& overview,
                       const std::vector<store::TaskBoardRow>& board) {
  const Style style = inv.OutputStyle();
  const Time now = NowUtc();
  std::string out = RunHeading(style, overview.run) + style.Paint(CountsLine(overview.task_counts), Colour::Dim) + "\n";
  if (board.empty()) return out;
  Table table({"TASK", "STATUS", "OWNER", "ATTEMPT", "AGE", "LEASE", "TITLE"});
  for (const auto& row : board) {
    const auto& t = row.task;
    // A task without an attempt shows its default agent instead, dimmed to tell a plan from an
    // actual assignment; with neither name the cell is "-".
    std::string owner = row.attempt ? row.attempt->assigned_to : t.default_to;
    Colour owner_colour = row.attempt ? Colour::Plain : Colour::Dim;
    std::string lease = report::LeaseText(row, now);
    // The colour depends on the wording of LeaseText: if its text stops beginning with "expired",
    // the red is lost without an error.
    Colour lease_colour = lease.starts_with("expired") ? Colour::Red : Colour::Plain;
    // True for an attempt that has a branch but no recorded result commit. It can affect the
    // status text shown, while the colour still follows the stored status.
    const bool no_result = row.attempt && !row.attempt->branch_name.empty() && row.attempt->result_commit.empty();
    table.AddRow({Cell(t.task_id), Cell(store::ShownStatus(t, no_result, row.landing.state), StatusColour(t.status)),
                  Cell(owner.empty() ? "-" : owner, owner_colour),
                  Cell(t.latest_attempt_no > 0 ? std::to_string(t.latest_attempt_no) : "-"),
                  Cell(RelativeTime(t.updated_at, now), Colour::Dim), Cell(lease, lease_colour), Cell(t.title)});
  }
  return out + "\n" + table.Render(style, inv.terminal().columns);
}

}  // namespace

Status EmitRunOverview(Invocation& inv, OverviewTasks tasks) {
  TRY_ASSIGN(auto db, inv.OpenDatabase());
  store::VantryStore vs(db);
  TRY_ASSIGN(auto overview, vs.RefreshAndReadRunOverview(inv.String("run")));
  const protocol::Data data = report::RunOverviewData(overview, tasks);
  std::string text = "run " + overview.run.run_id + " status " + overview.run.status + "\n";
  // The view is passed as a function that refers to the local overview, so it must be called
  // before this function returns.
  if (tasks == OverviewTasks::Omit) return inv.Emit(data, text, [&] { return RunView(inv, overview); });
  for (const auto& t : overview.tasks) text += t.task_id + "\t" + t.status + "\t" + t.title + "\n";
  // The board is a further query that only the table needs, so other output returns before it.
  if (!inv.TerminalView()) return inv.Emit(data, text);
  TRY_ASSIGN(auto board, vs.ListTaskBoard(overview.run.run_id));
  return inv.Print(StatusView(inv, overview, board));
}

void SetAttemptThreadData(protocol::Data& data, const store::Task& task, const store::TaskAttempt& attempt,
                          const store::Thread& thread, const store::Message& message) {
  data.SetJson("task", protocol::ToJson(task));
  data.SetJson("attempt", protocol::ToJson(attempt));
  data.SetJson("thread", protocol::ToJson(thread));
  data.SetJson("message", protocol::ToJson(message));
}

Status ReconcileFirst(store::VantryStore& vs, std::string_view run_id) {
  // Nothing is written when the threads have nothing new; an unknown run is
  // left to the command's own lookup, which reports it in its own terms.
  auto needed = vs.ReconcileWouldChange(run_id);
  if (!needed) return Fail(needed.error());
  if (!*needed) return {};
  // The reader has to be set before ReconcileRun, which carries over the results of code work
  // along with the thread states.
  vs.ReadResultsWith(workspace::AttemptResultCommits);
  if (auto r = vs.ReconcileRun(run_id); !r && !r.error().Is(ErrorKind::RunNotFound)) return Fail(r.error());
  return {};
}

workspace::LockWaitNotice RepoLockWaitLine(Invocation& inv) {
  // The caller owns the status line through the returned pointer, and dropping it ends the line.
  // The function holds the invocation by reference and must not outlive it.
  return [&inv](const std::string& common_git_dir) -> std::shared_ptr<void> {
    auto line = std::make_shared<StatusLine>(inv.terminal(), inv.err());
    line->Show("waiting for another vantry command to finish with the repository " + common_git_dir + " since " +
               ClockNow());
    return line;
  };
}

}  // namespace cli::vantry
