// guide: the few commands an agent uses on its thread (or a leader on its
// team's threads), for a team to put in its agents' instructions. `inbox
// work` opens every prompt with the worker's guide. Each entry's help and
// flags are read from the command tree, so the guide says what the program
// does today.
#include "cli/inbox/guide.h"

#include "cli/inbox/commands.h"

namespace cli::inbox {
namespace {

struct GuideEntry {
  std::string_view purpose;
  std::string_view command;  // the path below the root
  std::string_view usage;    // what follows the command
  std::vector<std::string_view> flags;  // explained below the usage, with their help
};

const std::vector<std::string> kAudiences = {"worker", "leader"};

const std::vector<GuideEntry>& EntriesFor(std::string_view audience) {
  static const std::vector<GuideEntry> worker = {
      {"Report progress", "update", "--thread \"$INBOX_THREAD\" --status in_progress --summary \"...\"", {"body"}},
      {"Ask a question", "update", "--thread \"$INBOX_THREAD\" --status blocked --summary \"QUESTION\"", {}},
      {"Wait for the answer", "wait-reply", "--thread \"$INBOX_THREAD\" --keep-lease", {"timeout-seconds"}},
      {"Attach a file", "update", "--thread \"$INBOX_THREAD\" --status in_progress --summary \"...\" --artifact FILE",
       {"artifact-kind"}},
      {"Read the thread", "show", "--thread \"$INBOX_THREAD\"", {}},
  };
  static const std::vector<GuideEntry> leader = {
      {"Give work to an agent", "send", "--to AGENT --subject \"...\" --body \"...\"", {"priority"}},
      {"See the team's threads", "list", "", {"status"}},
      {"Read a thread", "show", "--thread T", {}},
      {"Answer a question", "reply", "--thread T --kind answer --summary \"...\"", {"body"}},
      {"Follow what happens", "watch", "", {"timeout-seconds"}},
      {"Stop a thread", "cancel", "--thread T --reason \"...\"", {}},
  };
  return audience == "leader" ? leader : worker;
}

const Command* FindCommand(const Command& root, std::string_view path) {
  const Command* found = nullptr;
  ForEachCommand(root, [&](const Command& c) {
    if (!found && c.parent && c.NameBelowRoot() == path) found = &c;
  });
  return found;
}

}  // namespace

std::string GuideText(const Command& root, std::string_view audience) {
  std::string out;
  if (audience == "leader") {
    out += "# Leading agents through inbox\n"
           "Each agent takes its threads with `inbox work --agent NAME --exec CMD` (or `inbox next`).\n";
  } else {
    out += "# Working on an inbox thread\n"
           "You work on thread $INBOX_THREAD as agent $INBOX_AGENT (both are set; so is COORD_DB).\n"
           "When you are finished, exit 0; the runner commits what you left in the worktree and reports the\n"
           "thread done. Exit non-zero when you could not do the task. Do not run `inbox done` yourself.\n";
  }
  out += "\n";
  for (const auto& e : EntriesFor(audience)) {
    const Command* cmd = FindCommand(root, e.command);
    if (!cmd) continue;  // a command the tree no longer has is left out, never described wrongly
    // Appended piece by piece: gcc 12 at -O3 warns of a bogus overlap in
    // chains of literal + string.
    out.append("- ").append(e.purpose).append(" (").append(cmd->short_help).append("):\n");
    out.append("    ").append(cmd->Path());
    if (!e.usage.empty()) out.append(" ").append(e.usage);
    out.append("\n");
    for (auto name : e.flags) {
      if (const FlagSpec* f = cmd->LookupFlag(name)) out += "    --" + f->name + ": " + f->help + "\n";
    }
  }
  return out;
}

std::unique_ptr<Command> NewGuideCommand() {
  auto cmd = std::make_unique<Command>("guide", "Print the commands an agent uses on its thread");
  cmd->lost_connection = LostConnection::RunAgain;  // reads nothing but the command tree
  cmd->reads_only = true;
  cmd->String("for", "Whose guide: a worker's (the text that opens every inbox work prompt) or a leader's",
              "worker")
      .Choices("for", kAudiences, ChoiceRule::One)
      .Examples("# put the worker's guide in the agents' instructions\ninbox guide --for worker >> AGENTS.md");
  cmd->action = [](Invocation& inv) -> Status {
    const std::string text = GuideText(*inv.command().Root(), inv.String("for"));
    protocol::Data data;
    data.SetString("guide", text);
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::inbox
