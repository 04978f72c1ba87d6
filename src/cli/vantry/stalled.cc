// stalled: the tasks of a run that nobody is working on, for the leader to
// rescue.
#include "cli/frame/inputs.h"
#include "cli/frame/table.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {
namespace {

// The reason without the time it names ("lease expired at <time>" reads
// "lease expired"); the view shows the time relative, in a column of its own.
std::string ReasonWithoutTime(const store::StalledTask& s) {
  // Each form is tried with the exact formatted time at the end of the reason. For "lease expired
  // at T", where T is the time in s.since, the tail " at T" matches and "lease expired" is left.
  for (std::string_view word : {" at ", " since ", " (no renewal since "}) {
    std::string tail = std::string(word) + FormatTime(s.since);
    // This form stands in brackets, so the closing one belongs to the tail and is removed with it.
    // Without it, the comparison with the end of the reason would fail.
    if (word.starts_with(" (")) tail += ")";
    if (s.reason.ends_with(tail)) return s.reason.substr(0, s.reason.size() - tail.size());
  }
  // A reason worded in another way is shown whole, so new wording in the store loses nothing but
  // may repeat the time.
  return s.reason;
}

std::string StalledView(const Invocation& inv, const std::vector<store::StalledTask>& stalled) {
  // With nothing stalled the view is empty, without a lone header row, just as the plain text is.
  if (stalled.empty()) return "";
  Table table({"TASK", "OWNER", "ATTEMPT", "THREAD", "STALLED", "SINCE", "TITLE"});
  const Time now = NowUtc();
  for (const auto& s : stalled) {
    table.AddRow({Cell(s.task.task_id), Cell(s.thread.assigned_to.empty() ? "-" : s.thread.assigned_to),
                  Cell(std::to_string(s.attempt.attempt_no)), Cell(s.thread.thread_id),
                  Cell(ReasonWithoutTime(s), Colour::Red), Cell(RelativeTime(s.since, now), Colour::Dim),
                  Cell(s.task.title)});
  }
  return table.Render(inv.OutputStyle(), inv.terminal().columns);
}

}  // namespace

// Kept outside the unnamed namespace, so other source files can link to this wording.
std::string OlderThanHelp() {
  return "Count a dispatched task that nobody claimed as stalled after this long: a whole number with s, m, h or d, "
         "as in 90s, 10m, 2h or 1h30m";
}

std::unique_ptr<Command> NewStalledCommand() {
  auto cmd = std::make_unique<Command>("stalled", "List tasks whose latest attempt has nobody working on it");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("run", "Run ID")
      .String("older-than", OlderThanHelp(), "10m")
      .String("silent-after",
              "Also list a task whose runner (inbox work) is alive but whose agent wrote no output and no message "
              "for this long; 0 leaves them out",
              "10m");
  cmd->action = [](Invocation& inv) -> Status {
    // Both durations are parsed before the database is opened, so a malformed one fails first.
    TRY_ASSIGN(auto older_than, ParseDuration("older-than", inv.String("older-than")));
    TRY_ASSIGN(auto silent_after, ParseDuration("silent-after", inv.String("silent-after")));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    std::optional<std::chrono::seconds> silent;
    // Zero leaves the optional empty, which tells the store to skip silent agents; the default
    // "10m" passes 600 seconds.
    if (silent_after.count() > 0) silent = silent_after;
    TRY_ASSIGN(auto stalled, vs.ListStalledTasks({.run_id = inv.String("run"),
                                                  .task_id = "",
                                                  .older_than = older_than,
                                                  .silent_after = silent}));
    protocol::Data data;
    data.SetJson("stalled", protocol::ToJson(stalled));
    std::string text;
    // The plain text keeps the full reason with its absolute time; only the table shortens it.
    for (const auto& s : stalled) text += s.task.task_id + "\t" + s.thread.assigned_to + "\t" + s.reason + "\n";
    return inv.Emit(data, text, [&] { return StalledView(inv, stalled); });
  };
  return cmd;
}

}  // namespace cli::vantry
