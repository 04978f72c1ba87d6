/*
 * Prints a list of threads as tab-separated lines, JSON data or a coloured table. EmitThreadList
 * turns an empty list into an error first, then builds the text and data and passes the table as a
 * callable, which also asks count for the total. One style value decides in both text and table
 * whether the assignee is shown.
 */
#include "cli/inbox/thread_lines.h"

#include "cli/frame/table.h"
#include "protocol/to_json.h"

namespace cli::inbox {
namespace {

Colour PriorityColour(std::string_view priority) {
  if (priority == "high") return Colour::Red;
  if (priority == "low") return Colour::Dim;
  // Other values, normal among them, get no emphasis.
  return Colour::Plain;
}

std::string ThreadTable(const Invocation& inv, const std::vector<store::Thread>& threads, ThreadLineStyle style) {
  const bool assignee = style == ThreadLineStyle::StatusAssigneeSubject;
  std::vector<std::string> header = {"THREAD", "STATUS", "PRIORITY", "FROM"};
  // Header and rows test the same flag so that the columns stay aligned: seven with the assignee,
  // six without.
  if (assignee) header.push_back("ASSIGNED");
  header.insert(header.end(), {"UPDATED", "SUBJECT"});
  Table table(header);
  Time now = NowUtc();
  for (const auto& t : threads) {
    std::vector<Cell> row = {Cell(t.thread_id), Cell(t.status, StatusColour(t.status)),
                             Cell(t.priority, PriorityColour(t.priority)), Cell(t.created_by)};
    if (assignee) row.emplace_back(t.assigned_to);
    row.emplace_back(RelativeTime(t.updated_at, now), Colour::Dim);
    row.emplace_back(t.subject);
    table.AddRow(std::move(row));
  }
  return table.Render(inv.OutputStyle(), inv.terminal().columns);
}

}  // namespace

Status EmitThreadList(Invocation& inv, const std::vector<store::Thread>& threads, ThreadLineStyle style,
                      const CountMatches& count) {
  if (threads.empty()) return Fail(NoMatchingWorkError("no matching work"));
  std::string text;
  for (const auto& t : threads) {
    text += t.thread_id + "\t" + t.status + "\t";
    if (style == ThreadLineStyle::StatusAssigneeSubject) text += t.assigned_to + "\t";
    text += t.subject + "\n";
  }
  protocol::Data data;
  data.SetJson("threads", protocol::ToJson(threads));
  return inv.Emit(data, text, [&] {
    std::string view = ThreadTable(inv, threads, style);
    // A failed count costs only the note: the table is still returned.
    if (auto total = count(kListCountCap)) view += inv.OutputStyle().Paint(LimitNote(threads.size(), *total), Colour::Dim);
    return view;
  });
}

}  // namespace cli::inbox
