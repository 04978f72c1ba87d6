/*
 * Reads one thread with its messages and gives Emit three forms of it: the JSON data,
 * tab-separated text, and a callback that builds the view for a person. The thread ID is completed
 * first, and the read and the optional move of the agent's read cursor are then asked for in one
 * store call. ThreadView only formats the detail it is given and makes no queries.
 */
#include "base/strings.h"
#include "cli/frame/terminal.h"
#include "cli/inbox/commands.h"
#include "report/thread_data.h"
#include "store/inbox/inbox_store.h"

namespace cli::inbox {
namespace {

// The thread as a person reads it: a heading, then each message with its
// kind, sender, time and summary, and its body indented below.
std::string ThreadView(const Invocation& inv, const store::ThreadDetail& detail) {
  const Style style = inv.OutputStyle();
  // The clock is read once, so that the ages in the heading and in the messages are measured from
  // the same moment.
  const Time now = NowUtc();
  const auto& t = detail.thread;
  std::string out = style.Paint(TerminalSafe(t.subject), Colour::Bold) + "\n";
  out += style.Paint(t.thread_id, Colour::Dim) + std::string("  ") + style.Paint(t.status, StatusColour(t.status)) +
         "  " + TerminalSafe(t.created_by) + " -> " + TerminalSafe(t.assigned_to) + "  priority " + t.priority +
         "  updated " + RelativeTime(t.updated_at, now) + "\n";
  // A thread with neither ID gets no such line. If just one is set, both labels still appear and
  // the other is followed by nothing.
  if (!t.run_id.empty() || !t.task_id.empty())
    out += style.Paint("run " + TerminalSafe(t.run_id) + "  task " + TerminalSafe(t.task_id), Colour::Dim) + "\n";
  for (const auto& m : detail.messages) {
    out += std::string("\n") + style.Paint(m.kind, m.kind == "question" ? Colour::Yellow : Colour::Cyan) + "  " +
           style.Paint(TerminalSafe(m.from_agent), Colour::Bold) + " -> " + TerminalSafe(m.to_agent) + "  " +
           style.Paint(RelativeTime(m.created_at, now), Colour::Dim) + "\n";
    if (!m.summary.empty()) out += "  " + TerminalSafe(m.summary) + "\n";
    if (!IsBlank(m.body)) {
      // Trailing newlines and spaces go first, or a body ending in a newline would add an empty
      // line to the view. "a\n\nb\n" becomes "a\n\nb" and prints as an indented a, an empty line
      // and an indented b.
      std::string body = TerminalSafe(m.body, Lines::Keep);
      while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
      out += "\n";
      size_t pos = 0;
      // The last line has no newline after it, so the loop ends by stepping past the size. For
      // "ab\ncd", of size 5, the first line ends at 2 and `pos` becomes 3; the second ends at 5
      // and `pos` becomes 6.
      while (pos <= body.size()) {
        size_t end = body.find('\n', pos);
        // Without this, npos + 1 would wrap round to 0 and the loop would begin the body again
        // without end.
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(pos, end - pos);
        // An empty line gets no indent, so the view has no lines made only of spaces.
        out += line.empty() ? "\n" : "    " + line + "\n";
        pos = end + 1;
      }
    }
    // The comparison is with the exact text: an empty object written as "{}" counts as no payload,
    // just as an empty string does.
    if (m.payload_json != "{}" && !m.payload_json.empty())
      out += std::string("  ") + style.Paint("payload", Colour::Dim) + " " + TerminalSafe(m.payload_json) + "\n";
    for (const auto& a : m.artifacts)
      out += std::string("  ") + style.Paint("artifact", Colour::Dim) + " " + TerminalSafe(a.path) + " (" +
             TerminalSafe(a.kind) + ")\n";
  }
  return out;
}

}  // namespace

std::unique_ptr<Command> NewShowCommand() {
  auto cmd = std::make_unique<Command>("show", "Show one thread with message history");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("thread", "Thread ID").Bool("mark-read", "Advance the caller's read cursor to the latest message");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    std::string agent = inv.String("agent");
    bool mark_read = inv.Bool("mark-read");
    // A cursor belongs to an agent, so --mark-read needs one. Without that flag a blank agent is
    // let through and the thread is simply shown.
    if (mark_read && IsBlank(agent)) return Fail(MissingAgentError("agent is required when using --mark-read"));
    store::InboxStore inbox(db);
    TRY_ASSIGN(auto thread_id, inbox.ResolveThreadId(inv.String("thread")));
    TRY_ASSIGN(auto detail, inbox.GetThreadForAgent(thread_id, agent,
                                                    mark_read ? store::MarkRead::Yes : store::MarkRead::No));

    const auto& t = detail.thread;
    std::string text = t.thread_id + "\t" + t.status + "\t" + t.subject + "\n";
    for (const auto& m : detail.messages) {
      text += "- " + m.message_id + "\t" + m.kind + "\t" + m.summary + "\n";
      for (const auto& a : m.artifacts) text += "  artifact\t" + a.kind + "\t" + a.path + "\n";
    }
    // The view is passed as a callback, so it is built only if Emit calls it. It refers to `inv`
    // and `detail` in place, and so must run before this action returns.
    return inv.Emit(report::ThreadData(detail), text, [&] { return ThreadView(inv, detail); });
  };
  return cmd;
}

}  // namespace cli::inbox
