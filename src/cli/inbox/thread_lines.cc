#include "cli/inbox/thread_lines.h"

namespace cli::inbox {

Status EmitThreadList(Invocation& inv, const std::vector<store::Thread>& threads, ThreadLineStyle style) {
  if (threads.empty()) return Fail(NoMatchingWorkError("no matching work"));
  std::string text;
  for (const auto& t : threads) {
    text += t.thread_id + "\t" + t.status + "\t";
    if (style == ThreadLineStyle::StatusAssigneeSubject) text += t.assigned_to + "\t";
    text += t.subject + "\n";
  }
  protocol::Data data;
  data.SetJson("threads", protocol::ToJson(threads));
  return inv.Emit(data, text);
}

}  // namespace cli::inbox
